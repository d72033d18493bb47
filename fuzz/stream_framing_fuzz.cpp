// Cuts an arbitrary byte stream into frames with STUNConn, the stream
// arriving in chunks whose sizes the input chooses, and reading each frame
// either in place (ReadFrame, as the server does) or copied into a buffer of
// the size the input chooses (ReadFrom). Checks:
// - every frame handed out is exactly one whole frame;
// - the frames, in order, are exactly the stream's first bytes: nothing is
//   lost, repeated or made up;
// - the reading ends only where the stream truly cannot go on: at bytes that
//   begin no frame, or at an incomplete frame when the stream has ended;
// - a frame larger than the reader's buffer is refused without being lost;
// - the connection's buffer never exceeds the largest frame.
//
// Input: byte 0 holds the number n (0..15) of control bytes that follow
// (low 4 bits), whether the last chunk comes with the end-of-stream error
// (bit 4) and whether 66,000 zero bytes follow the stream (bit 5: frames of
// up to 64 kB from short inputs; chunks are then 64 times larger); control
// byte i gives the size of chunk i (1 to 253 bytes, cycling) and, in its top
// two bits, how frame i is read (without control bytes, each read takes as
// much as fits); the rest of the input is the stream.
#include "common/packet_conn.h"
#include "turn/errors.h"
#include "turn/stun_conn.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const common::Error errStreamEnd = common::Error::New("EOF");

// Hands out the stream in chunks of the chosen sizes, then fails every read.
// With `errorWithLast`, the last chunk comes together with the error.
class ChunkedConn final : public common::Conn {
 public:
  ChunkedConn(std::span<const uint8_t> stream, std::vector<size_t> sizes, bool errorWithLast)
      : stream_(stream), sizes_(std::move(sizes)), errorWithLast_(errorWithLast) {}

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override {
    check(!buf.empty());
    if (at_ == stream_.size()) co_return common::IoResult{0, errStreamEnd};
    // Without chosen sizes, each read takes as much as fits.
    const size_t chunk = sizes_.empty() ? buf.size() : sizes_[reads_++ % sizes_.size()];
    const size_t n = std::min({chunk, buf.size(), stream_.size() - at_});
    std::memcpy(buf.data(), stream_.data() + at_, n);
    at_ += n;
    if (errorWithLast_ && at_ == stream_.size()) co_return common::IoResult{n, errStreamEnd};
    co_return common::IoResult{n, {}};
  }
  common::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
  common::Error Close() override { return {}; }
  common::Addr LocalAddr() const override { return common::Addr::TCP(common::IP::V4(192, 0, 2, 1), 3478); }
  common::Addr RemoteAddr() const override { return common::Addr::TCP(common::IP::V4(198, 51, 100, 7), 40000); }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

  size_t Delivered() const { return at_; }

 private:
  std::span<const uint8_t> stream_;
  std::vector<size_t> sizes_;
  bool errorWithLast_;
  size_t at_ = 0;
  size_t reads_ = 0;
};

// Whether `frame` is exactly one whole frame by the framing rules.
bool oneWholeFrame(std::span<const uint8_t> frame) {
  auto size = turn::consumeSingleTURNFrame(frame);
  return size.has_value() && *size == frame.size();
}

asio::awaitable<void> run(std::span<const uint8_t> stream, std::vector<uint8_t> control, bool errorWithLast,
                          size_t chunkScale) {
  std::vector<size_t> sizes;
  for (uint8_t c : control) sizes.push_back((static_cast<size_t>(c & 0x3F) * 4 + 1) * chunkScale);
  auto raw = std::make_shared<ChunkedConn>(stream, sizes, errorWithLast);
  turn::STUNConn conn(raw);
  static std::vector<uint8_t> small(1500), large(turn::kMaxStreamFrameSize);

  size_t consumed = 0;
  common::Error end;
  for (size_t i = 0; i < 100000; ++i) {
    const uint8_t how = control.empty() ? 0 : control[i % control.size()] >> 6;
    std::span<const uint8_t> frame;
    if (how == 0) {
      auto f = co_await conn.ReadFrame();
      if (f.err) {
        end = f.err;
        break;
      }
      frame = f.bytes;
    } else {
      std::span<uint8_t> buf = how == 1 ? std::span<uint8_t>(small) : std::span<uint8_t>(large);
      auto r = co_await conn.ReadFrom(buf);
      if (r.err.Is(turn::errFrameTooLarge)) {
        // Refused whole and kept: asked again in place, the same frame comes.
        check(buf.size() < turn::kMaxStreamFrameSize);
        auto again = co_await conn.ReadFrom(buf);
        check(again.err.Is(turn::errFrameTooLarge));
        auto f = co_await conn.ReadFrame();
        check(!f.err && f.bytes.size() > buf.size());
        frame = f.bytes;
      } else if (r.err) {
        end = r.err;
        break;
      } else {
        check(r.addr == raw->RemoteAddr());
        frame = std::span<const uint8_t>(buf.data(), r.n);
      }
    }
    check(oneWholeFrame(frame));
    check(consumed + frame.size() <= raw->Delivered());
    check(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<ptrdiff_t>(consumed)));
    consumed += frame.size();
    check(conn.BufferCapacity() <= turn::kMaxStreamFrameSize);
  }
  check(static_cast<bool>(end));

  // The reading stopped where the stream cannot go on.
  const auto rest = stream.subspan(consumed);
  auto verdict = turn::consumeSingleTURNFrame(rest);
  check(!verdict.has_value());
  if (end == turn::errNotTurnFrame) {
    check(verdict.error() == turn::errNotTurnFrame);
  } else {
    check(end == errStreamEnd);
    check(raw->Delivered() == stream.size());
    check(verdict.error() == turn::errPartialTurnFrame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(data[0] & 0x0F, size - 1);
  const bool errorWithLast = data[0] & 0x10;
  std::vector<uint8_t> control(data + 1, data + 1 + n);
  static std::vector<uint8_t> padded;
  std::span<const uint8_t> stream(data + 1 + n, size - 1 - n);
  size_t chunkScale = 1;
  if (data[0] & 0x20) {
    padded.assign(stream.begin(), stream.end());
    padded.resize(padded.size() + 66000, 0);
    stream = padded;
    chunkScale = 64;  // a few reads for the padding, not hundreds
  }

  static asio::io_context ctx;
  asio::co_spawn(ctx, run(stream, std::move(control), errorWithLast, chunkScale), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ctx.restart();
  ctx.run();
  return 0;
}
