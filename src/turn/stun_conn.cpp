#include "turn/stun_conn.h"

#include "stun/byteorder.h"
#include "stun/message.h"
#include "turn/errors.h"
#include "turn/proto/channel_data.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace turn {

namespace {

// What the front of a stream holds: `size` is the frame size once the header
// is complete (also while the frame itself is still partial), else 0.
struct FramePeek {
  common::Error err;
  size_t size = 0;
};

FramePeek peekFrame(std::span<const uint8_t> p) {
  // TCP may cut the stream anywhere, even inside a header: too few bytes to
  // tell is an incomplete frame, never an invalid one.
  if (p.empty()) return {errPartialTurnFrame};
  size_t size = 0;
  switch (p[0] & 0xC0) {
    case 0x00:  // STUN (RFC 5389 section 6: the two most significant bits are zero)
      if (p.size() >= 8 && stun::getU32(p.data() + 4) != stun::magicCookie) return {errNotTurnFrame};
      if (p.size() < stun::messageHeaderSize) return {errPartialTurnFrame};
      size = stun::messageHeaderSize + size_t{stun::getU16(p.data() + 2)};
      break;
    case 0x40:  // ChannelData, channel numbers 0x4000 to 0x7FFF
      if (p.size() < proto::channelDataHeaderSize) return {errPartialTurnFrame};
      size = proto::channelDataHeaderSize + stun::nearestPaddedValueLength(stun::getU16(p.data() + 2));
      break;
    default:
      return {errNotTurnFrame};
  }
  if (p.size() < size) return {errPartialTurnFrame, size};
  return {{}, size};
}

}  // namespace

common::Result<size_t> consumeSingleTURNFrame(std::span<const uint8_t> p) {
  auto peek = peekFrame(p);
  if (peek.err) return common::Fail(peek.err);
  return peek.size;
}

STUNConn::STUNConn(std::shared_ptr<common::Conn> conn) : nextConn_(std::move(conn)) {}

std::shared_ptr<common::PacketConn> NewSTUNConn(std::shared_ptr<common::Conn> conn) {
  return std::make_shared<STUNConn>(std::move(conn));
}

void STUNConn::reserve(size_t n) {
  if (cap_ >= n) return;
  auto next = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (end_ > begin_) std::memcpy(next.get(), buff_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buff_ = std::move(next);
  cap_ = n;
}

asio::awaitable<common::Result<size_t>> STUNConn::nextFrame() {
  begin_ += std::exchange(handedOut_, 0);
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ > kStreamBufferSize && end_ - begin_ <= kStreamBufferSize) {
    // A large frame has been used: give its buffer back, keeping what
    // follows it, so that a quiet connection holds a small buffer only.
    std::unique_ptr<uint8_t[]> large = std::move(buff_);
    const size_t from = begin_, n = end_ - begin_;
    buff_ = std::make_unique_for_overwrite<uint8_t[]>(kStreamBufferSize);
    cap_ = kStreamBufferSize;
    if (n > 0) std::memcpy(buff_.get(), large.get() + from, n);
    begin_ = 0;
    end_ = n;
  }
  for (;;) {
    auto peek = peekFrame(std::span<const uint8_t>(buff_.get() + begin_, end_ - begin_));
    if (!peek.err) co_return peek.size;
    if (peek.err == errNotTurnFrame) co_return common::Fail(errNotTurnFrame);
    if (readErr_) co_return common::Fail(readErr_);

    // Incomplete: make room behind the buffered bytes for the rest of the
    // frame (or at least its header) and read whatever the stream has.
    if (begin_ > 0) {
      std::memmove(buff_.get(), buff_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const size_t needed = std::max(peek.size, stun::messageHeaderSize);
    if (cap_ == 0 && needed <= kStreamFirstBufferSize) {
      reserve(kStreamFirstBufferSize);
    } else if (cap_ < needed) {
      reserve(std::max(needed, kStreamBufferSize));
    }
    auto r = co_await nextConn_->Read(std::span<uint8_t>(buff_.get() + end_, cap_ - end_));
    end_ += std::min(r.n, cap_ - end_);
    if (r.err) {
      if (r.n == 0) co_return common::Fail(r.err);
      readErr_ = r.err;
    }
  }
}

asio::awaitable<STUNConn::Frame> STUNConn::ReadFrame() {
  auto size = co_await nextFrame();
  if (!size) co_return Frame{{}, size.error()};
  handedOut_ = *size;
  co_return Frame{std::span<const uint8_t>(buff_.get() + begin_, *size), {}};
}

asio::awaitable<common::ReadFromResult> STUNConn::ReadFrom(std::span<uint8_t> buf) {
  auto size = co_await nextFrame();
  if (!size) co_return common::ReadFromResult{0, {}, size.error()};
  if (*size > buf.size()) {
    co_return common::ReadFromResult{
        0, {},
        common::Error::Wrapf(errFrameTooLarge, "TURN frame of {} bytes does not fit the read buffer of {} bytes", *size,
                             buf.size())};
  }
  std::memcpy(buf.data(), buff_.get() + begin_, *size);
  begin_ += *size;
  co_return common::ReadFromResult{*size, nextConn_->RemoteAddr(), {}};
}

common::IoResult STUNConn::WriteTo(std::span<const uint8_t> data, const common::Addr&) {
  return nextConn_->Write(data);
}

common::Error STUNConn::Close() { return nextConn_->Close(); }

common::Addr STUNConn::LocalAddr() const { return nextConn_->LocalAddr(); }

common::Error STUNConn::SetDeadline(common::Deadline t) { return nextConn_->SetDeadline(t); }

common::Error STUNConn::SetReadDeadline(common::Deadline t) { return nextConn_->SetReadDeadline(t); }

common::Error STUNConn::SetWriteDeadline(common::Deadline t) { return nextConn_->SetWriteDeadline(t); }

}  // namespace turn
