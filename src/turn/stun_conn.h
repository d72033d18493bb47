// TURN over stream connections (RFC 5766 section 2.1): a stream carries STUN
// messages and ChannelData frames back to back, and STUNConn cuts it into one
// frame per ReadFrom so that the datagram read loop serves it unchanged.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace turn {

// The largest frame a stream can carry: a STUN message with a 65535-byte body
// and its 20-byte header. (The largest ChannelData frame is 4 + 65536 bytes.)
inline constexpr size_t kMaxStreamFrameSize = 20 + 0xFFFF;

// The buffer of a stream connection: kStreamFirstBufferSize bytes at first,
// enough for the requests that open a session (Binding, Allocate, Refresh,
// CreatePermission, ChannelBind); kStreamBufferSize once a frame needs more,
// room for a few typical frames (a 1500-byte payload makes a frame of about
// 1.5 kB); a frame larger than that gets a buffer of its size, given back
// once the frame has been used.
inline constexpr size_t kStreamFirstBufferSize = 512;
inline constexpr size_t kStreamBufferSize = 4096;

// A whole frame that does not fit the buffer given to ReadFrom; it is never
// handed out cut short.
inline const common::Error errFrameTooLarge = common::Error::New("TURN frame does not fit the read buffer");

// The size in bytes of the first frame in `p`, errPartialTurnFrame while more
// bytes are needed to complete it, or errNotTurnFrame when `p` starts with
// neither a STUN message nor a ChannelData frame.
//
// The frame kind is told by the first two bits (RFC 5766 section 11): 00 is a
// STUN message (20-byte header, then the length in bytes 2 and 3, and the
// magic cookie in bytes 4 to 7), 01 a ChannelData frame (4-byte header, then
// the length in bytes 2 and 3 rounded up to a multiple of 4; over a stream the
// padding is part of the frame, RFC 5766 section 11.5).
common::Result<size_t> consumeSingleTURNFrame(std::span<const uint8_t> p);

// A stream connection seen as a datagram socket: each ReadFrom hands out
// exactly one whole STUN message or ChannelData frame, with the connection's
// remote address as its source. WriteTo writes the bytes unchanged (the peer
// is fixed, the address is ignored); the other operations are forwarded.
//
// Memory: the connection's own buffer is allocated by the first read, with
// kStreamFirstBufferSize bytes, and grows only when a frame does not fit: to
// kStreamBufferSize, or to the frame's size (at most kMaxStreamFrameSize)
// for a larger one, which is given back once that frame has been used. So a
// quiet connection holds at most kStreamBufferSize bytes of buffer, whatever
// it carried before.
class STUNConn final : public common::PacketConn {
 public:
  explicit STUNConn(std::shared_ptr<common::Conn> conn);

  // A frame handed out in place: `bytes` views the connection's buffer and
  // stays valid until the next ReadFrame or ReadFrom.
  struct Frame {
    std::span<const uint8_t> bytes;
    common::Error err;
  };

  // The next whole frame, without a copy (the stream read loop uses it).
  // Errors as for ReadFrom, without errFrameTooLarge.
  asio::awaitable<Frame> ReadFrame();

  // `buf` should hold kMaxStreamFrameSize bytes; a frame that does not fit
  // fails the read with errFrameTooLarge (and keeps failing it).
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override;
  common::Error Close() override;
  common::Addr LocalAddr() const override;
  common::Error SetDeadline(common::Deadline t) override;
  common::Error SetReadDeadline(common::Deadline t) override;
  common::Error SetWriteDeadline(common::Deadline t) override;

  const std::shared_ptr<common::Conn>& NextConn() const { return nextConn_; }

  // Bytes of buffer held now (for tests of the memory bound).
  size_t BufferCapacity() const { return cap_; }

 private:
  // Reads until a whole frame lies at the front of the buffer and returns
  // its size, without consuming it.
  asio::awaitable<common::Result<size_t>> nextFrame();
  // Makes the buffer hold at least `n` bytes, keeping what is buffered.
  void reserve(size_t n);

  std::shared_ptr<common::Conn> nextConn_;

  // Bytes received and not yet handed out are buff_[begin_, end_), of cap_
  // bytes of storage (none before the first read).
  std::unique_ptr<uint8_t[]> buff_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  // The frame ReadFrame handed out in place, consumed by the next call.
  size_t handedOut_ = 0;
  // A read that delivered bytes together with an error: the bytes are framed
  // first and the error is reported once they are used up.
  common::Error readErr_;
};

std::shared_ptr<common::PacketConn> NewSTUNConn(std::shared_ptr<common::Conn> conn);

}  // namespace turn
