// The socket interfaces that the server is written against: datagram sockets
// (host UDP, the STUN-printing wrapper, the stream adapter, the virtual
// network) and stream connections with their listeners, the errors every
// implementation reports in the same way, and the one operation through
// which the server opens sockets of its own (relay sockets).
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/function_ref.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace common {

// Errors of the socket contract, compared by identity (`Is`).

// A datagram was longer than the reader's buffer: the read returns the bytes
// that fit together with this error, unwrapped. The rest of the datagram is
// lost, so a caller that must not pass on cut data drops the datagram.
inline const Error errShortBuffer = Error::New("short buffer");

// Underlying error of every read, write or close on a closed socket.
inline const Error errUseOfClosedNetworkConn = Error::New("use of closed network connection");

// Underlying error of a read or write whose deadline has passed (Timeout() is true).
inline const Error errIOTimeout = Error::NewTimeout("i/o timeout");

// A datagram socket was asked to write to, or reported, an address that is
// not a UDP address.
inline const Error errNotUDPAddress = Error::New("address is not a UDP address");

// Underlying error of a write refused because the socket's send buffer or
// write queue stayed full: the data was dropped, the socket still works.
inline const Error errSendQueueFull = Error::New("send queue full");

// Wraps `inner` as an operation error, printed "op network addr: inner"
// ("op network: inner" when addr is empty).
Error OpError(std::string_view op, std::string_view network, std::string_view addr, Error inner);

// A point in time after which a pending or future operation fails with a
// timeout error. The zero value (Deadline{}) means no deadline.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Outcome of a read or write: a count and an error, both possibly set (a
// datagram cut to the buffer reports its count and "short buffer").
struct IoResult {
  size_t n = 0;
  Error err;
};

struct ReadFromResult {
  size_t n = 0;
  Addr addr;
  Error err;
};

class BatchReader;

// A datagram socket.
//
// ReadFrom is awaited by one reader at a time. WriteTo is synchronous, never
// waits for long (a full send buffer is reported as an error) and is safe to
// call from any thread at the same time as other writes, a pending read and
// Close. Close from any thread makes a pending ReadFrom finish with an error.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual asio::awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual IoResult WriteTo(std::span<const uint8_t> data, const Addr& to) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;

  // The faster read path of a socket that has one (a host socket, or a
  // wrapper over one); null for the others, which are read with ReadFrom.
  virtual BatchReader* Batch() { return nullptr; }
};

// A datagram handed out by BatchReader::ReadEach. The bytes are the reader's
// own and valid only during the call that hands them out.
struct Datagram {
  std::span<const uint8_t> data;  // the part that fits when truncated
  Addr addr;                      // the source
  bool truncated = false;         // longer than the size the reader was given
};

using DatagramFn = FunctionRef<void(const Datagram&)>;

// The largest datagram ReadEach hands out whole.
inline constexpr size_t kMaxBatchDatagramSize = 2048;

// A read path beside ReadFrom for sockets of the host: the datagrams that are
// queued are read in one system call, and the thread that reads a socket is
// known, so that whoever serves it can run there.
class BatchReader {
 public:
  virtual ~BatchReader() = default;

  // The io thread on which this socket's reads complete.
  virtual asio::any_io_executor GetExecutor() const = 0;

  // Reads until a read fails, and calls `fn` for every datagram, one at a
  // time and in arrival order; returns the failure, the same error that
  // ReadFrom would have returned (a closed socket, a passed read deadline).
  // A datagram longer than `maxSize` (at most kMaxBatchDatagramSize) comes
  // with `truncated` set. `fn` runs on this socket's io thread and must
  // return before the next datagram is read; it must not keep the bytes.
  // Not together with ReadFrom: one reader at a time.
  virtual asio::awaitable<Error> ReadEach(size_t maxSize, DatagramFn fn) = 0;
};

// A stream connection. Read is awaited by one reader at a time; Write writes
// all of the bytes (or fails) and is safe to call from several threads, each
// call's bytes staying together on the stream.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // The executor of the io thread whose io_context serves the connection:
  // its reads, writes and timers complete there, so its owner runs all of
  // its work there too. Io thread 0's unless a connection says otherwise.
  virtual asio::any_io_executor GetExecutor() const;
};

// Lets the owner of a socket change the local address that the socket
// reports. The relay address generator uses it so that a relay socket bound
// to a local address reports the public IP with the port it got.
//
// Only LocalAddr is affected: the socket stays bound where it is, and a
// virtual socket keeps using its bound address to pick its source IP and to
// leave its stack's port table when closed.
//
// Called before the socket is handed to anyone else (a relay socket is
// renamed as soon as it is opened, before its allocation is published), so
// it needs no lock: handing the socket over orders the write before every
// read.
class LocalAddrSetter {
 public:
  virtual ~LocalAddrSetter() = default;
  virtual void SetLocalAddr(const Addr& addr) = 0;
};

// A UDP socket, over the host or over the virtual network: the datagram
// interface plus the connected-socket operations. A listen gives an
// unconnected one, a dial a connected one.
class UDPPacketConn : public PacketConn, public LocalAddrSetter {
 public:
  // ReadFrom without the source address.
  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> buf) = 0;
  // WriteTo the connected peer; fails on an unconnected socket.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  // The connected peer; nullopt for an unconnected socket.
  virtual std::optional<Addr> RemoteAddr() const = 0;
};

// Opens datagram sockets: all that the server needs of a network. The
// program hands it the network facade (over the host or a virtual network).
class PacketNetwork {
 public:
  virtual ~PacketNetwork() = default;

  // Opens a datagram socket for `network` ("udp4", "udp", ...) bound to
  // `address` ("host:port"; port 0 lets the network choose).
  virtual Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) = 0;
};

struct AcceptResult {
  std::shared_ptr<Conn> conn;
  Error err;
};

// A stream listener. Close makes a pending Accept finish with an error.
class Listener {
 public:
  virtual ~Listener() = default;

  virtual asio::awaitable<AcceptResult> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

}  // namespace common
