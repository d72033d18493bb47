// The socket interfaces that the server is written against: datagram sockets
// (host UDP, the STUN-printing wrapper, the stream adapter, the virtual
// network) and stream connections with their listeners.
#pragma once

#include "common/addr.h"
#include "common/error.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace common {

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
