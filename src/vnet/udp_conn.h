// Virtual UDP connections: the sockets that users of the virtual network hold.
#pragma once

#include "common/packet_conn.h"
#include "common/timer.h"
#include "vnet/chunk.h"
#include "vnet/notifier.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace vnet {

// What a connection reports to: the virtual stack that owns it.
class connObserver {
 public:
  virtual ~connObserver() = default;
  // The source IP for a datagram from `locIP` to `dstIP`; nullopt if none.
  virtual std::optional<common::IP> determineSourceIP(const common::IP& locIP, const common::IP& dstIP) = 0;
  virtual void onClosed(const common::Addr& addr) = 0;
  virtual common::Error write(std::shared_ptr<Chunk> c) = 0;
};

inline const common::Error errObsCannotBeNil = common::Error::New("obs cannot be nil");
inline const common::Error errLocAddr = common::Error::New("something went wrong with locAddr");
inline const common::Error errNoRemAddr = common::Error::New("no remAddr defined");
inline const common::Error errAlreadyClosed = common::Error::New("already closed");
inline const common::Error errNetworkGone = common::Error::New("the virtual network is gone");

// A virtual UDP socket. Writes become chunks handed to the observer; chunks
// that the stack delivers wait in a queue of kReadQueueSize until read (more
// are dropped). Reads, writes and Close may come from any thread at once.
//
// A datagram longer than the reader's buffer yields the bytes that fit and
// common::errShortBuffer (unwrapped). Re-arming the read deadline clears an expiry
// that no read has seen yet. Writing on a closed connection fails.
class UDPConn final : public common::UDPPacketConn, public std::enable_shared_from_this<UDPConn> {
 public:
  static constexpr size_t kReadQueueSize = 1024;

  struct Private {};
  UDPConn(Private, const common::Addr& locAddr, std::optional<common::Addr> remAddr,
          std::weak_ptr<connObserver> obs);
  ~UDPConn() override;

  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override;
  common::Error Close() override;
  common::Addr LocalAddr() const override;
  common::Error SetDeadline(common::Deadline t) override;
  common::Error SetReadDeadline(common::Deadline t) override;
  common::Error SetWriteDeadline(common::Deadline t) override;
  void SetLocalAddr(const common::Addr& addr) override;

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  common::IoResult Write(std::span<const uint8_t> data) override;
  std::optional<common::Addr> RemoteAddr() const override { return remAddr_; }

  // Queues a chunk from the stack; drops it when the queue is full or the
  // connection closed. Never waits.
  void onInboundChunk(std::shared_ptr<Chunk> c);

  // The address the connection is bound to in its stack (LocalAddr may
  // report another one, see SetLocalAddr).
  const common::Addr& boundAddr() const { return locAddr_; }

 private:
  common::Error readError(common::Error inner) const;

  const common::Addr locAddr_;
  const std::optional<common::Addr> remAddr_;
  const std::weak_ptr<connObserver> obs_;

  common::Addr reported_;  // changed only before the socket is shared (LocalAddrSetter)

  // Guards the queue, the closed state and the deadline expiry.
  std::mutex muReadCh_;
  std::array<std::shared_ptr<Chunk>, kReadQueueSize> readCh_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
  bool expired_ = false;
  Notifier readable_;

  std::mutex timerMu_;
  std::unique_ptr<common::Timer> readTimer_;
};

// A connection bound to `locAddr` (its port already assigned), connected to
// `remAddr` when given, reporting to `obs`; fails with errObsCannotBeNil
// without an observer.
common::Result<std::shared_ptr<UDPConn>> newUDPConn(const common::Addr& locAddr,
                                                    std::optional<common::Addr> remAddr,
                                                    const std::shared_ptr<connObserver>& obs);

}  // namespace vnet
