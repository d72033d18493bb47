#include "support/alloc_counter.h"
#include "turn/stun_conn.h"

#include "common/runtime.h"
#include "net/host_tcp.h"
#include "turn/errors.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <vector>


namespace turn {
namespace {

using Bytes = std::vector<uint8_t>;

// A STUN message header with the magic cookie and a body of `bodyLen` bytes
// (the body's content is irrelevant to framing).
// Built at full size and then filled: growing a vector made from a short
// initializer list trips a false -Warray-bounds of GCC 12 at -O3.
Bytes StunMessage(uint16_t bodyLen, uint8_t fill = 0xAB) {
  Bytes b(20 + size_t{bodyLen}, fill);
  const uint8_t header[] = {0x00, 0x01, static_cast<uint8_t>(bodyLen >> 8), static_cast<uint8_t>(bodyLen),
                            0x21, 0x12, 0xA4, 0x42};
  std::copy(std::begin(header), std::end(header), b.begin());
  std::fill(b.begin() + 8, b.begin() + 20, 0x11);  // transaction ID
  return b;
}

// A ChannelData frame as it travels on a stream: padded to a multiple of 4.
Bytes ChannelData(uint16_t number, uint16_t dataLen, uint8_t fill = 0xCD) {
  Bytes b((4 + size_t{dataLen} + 3) / 4 * 4, 0);
  const uint8_t header[] = {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                            static_cast<uint8_t>(dataLen >> 8), static_cast<uint8_t>(dataLen)};
  std::copy(std::begin(header), std::end(header), b.begin());
  std::fill(b.begin() + 4, b.begin() + 4 + dataLen, fill);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cuts `stream` into pieces of the given sizes; the rest is one last piece.
std::vector<Bytes> Cut(const Bytes& stream, std::initializer_list<size_t> sizes) {
  std::vector<Bytes> pieces;
  size_t at = 0;
  for (size_t n : sizes) {
    pieces.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at), stream.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  if (at < stream.size()) pieces.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at), stream.end());
  return pieces;
}

std::vector<Bytes> Bytewise(const Bytes& stream) {
  std::vector<Bytes> pieces;
  for (uint8_t b : stream) pieces.push_back({b});
  return pieces;
}

// A stream connection that replays chosen pieces, one (or as much of it as
// fits) per Read, then fails every further read with its final error.
class ScriptedConn : public common::Conn {
 public:
  explicit ScriptedConn(std::vector<Bytes> pieces, common::Error final = common::Error::New("EOF"))
      : pieces_(pieces.begin(), pieces.end()), final_(std::move(final)) {}

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pieces_.empty()) co_return common::IoResult{0, final_};
    Bytes& p = pieces_.front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
    if (p.empty()) pieces_.pop_front();
    // The last piece may come together with the final error.
    if (pieces_.empty() && deliverErrorWithLastPiece) co_return common::IoResult{n, final_};
    co_return common::IoResult{n, {}};
  }
  common::IoResult Write(std::span<const uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  common::Error Close() override {
    closed = true;
    return {};
  }
  common::Addr LocalAddr() const override { return common::Addr::TCP(common::IP::V4(127, 0, 0, 1), 3478); }
  common::Addr RemoteAddr() const override { return common::Addr::TCP(common::IP::V4(127, 0, 0, 1), 50000); }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

  int reads = 0;
  bool closed = false;
  bool deliverErrorWithLastPiece = false;
  Bytes written;

 private:
  std::deque<Bytes> pieces_;
  common::Error final_;
};

struct Drained {
  std::vector<Bytes> frames;
  std::vector<int> readsBefore;  // the connection's read count when each frame came out
  common::Error err;             // the error that ended the draining
};

// Reads frames until the first failure, with a buffer of `bufSize` bytes.
Drained Drain(STUNConn& c, const ScriptedConn& raw, size_t bufSize = kMaxStreamFrameSize) {
  Drained d;
  Bytes buf(bufSize);
  for (int i = 0; i < 100; ++i) {
    auto r = common::RunSync(c.ReadFrom(buf));
    if (r.err) {
      d.err = r.err;
      return d;
    }
    EXPECT_EQ(r.addr, raw.RemoteAddr());
    d.frames.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    d.readsBefore.push_back(raw.reads);
  }
  ADD_FAILURE() << "stream did not end";
  return d;
}

TEST(ConsumeSingleTURNFrame, SizesAndVerdicts) {
  const Bytes stun8 = StunMessage(8);
  Bytes cookieInChannelData = ChannelData(0x4001, 16);
  cookieInChannelData[4] = 0x21, cookieInChannelData[5] = 0x12, cookieInChannelData[6] = 0xA4,
  cookieInChannelData[7] = 0x42;
  Bytes noCookie = stun8;
  noCookie[4] = 0;

  struct Case {
    std::string name;
    Bytes bytes;
    size_t size;  // 0: an error is expected
    common::Error err;
  };
  std::vector<Case> cases = {
      {"nothing", {}, 0, errPartialTurnFrame},
      {"one byte", {0x00}, 0, errPartialTurnFrame},
      // Regression: a STUN header cut before its 20th byte is incomplete, not
      // invalid (TCP may cut anywhere).
      {"STUN header cut at 8", Bytes(stun8.begin(), stun8.begin() + 8), 0, errPartialTurnFrame},
      {"STUN header cut at 19", Bytes(stun8.begin(), stun8.begin() + 19), 0, errPartialTurnFrame},
      {"STUN header only, empty body", StunMessage(0), 20, {}},
      {"STUN body incomplete", Bytes(stun8.begin(), stun8.end() - 1), 0, errPartialTurnFrame},
      {"STUN whole", stun8, 28, {}},
      {"STUN with trailing bytes", Concat({stun8, StunMessage(4)}), 28, {}},
      {"STUN largest", StunMessage(0xFFFF), 65555, {}},
      {"no cookie, 8 bytes", Bytes(noCookie.begin(), noCookie.begin() + 8), 0, errNotTurnFrame},
      {"no cookie, 20 bytes", Bytes(noCookie.begin(), noCookie.begin() + 20), 0, errNotTurnFrame},
      {"first bits 10", {0x80, 0x00, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 0, errNotTurnFrame},
      {"first bits 11", {0xFF}, 0, errNotTurnFrame},
      {"ChannelData header cut", {0x40, 0x00, 0x00}, 0, errPartialTurnFrame},
      // Regression: complete frames shorter than 9 bytes are handed out.
      {"ChannelData empty", {0x40, 0x00, 0x00, 0x00}, 4, {}},
      {"ChannelData 4 data bytes", ChannelData(0x4000, 4), 8, {}},
      {"ChannelData 5 data bytes counts its padding", ChannelData(0x4001, 5), 12, {}},
      {"ChannelData padding missing", Bytes(9, 0x40), 0, errPartialTurnFrame},
      {"ChannelData largest does not wrap", Concat({{0x7F, 0xFF, 0xFF, 0xFF}, Bytes(65536, 0)}), 65540, {}},
      {"ChannelData largest incomplete", Concat({{0x7F, 0xFF, 0xFF, 0xFF}, Bytes(65535, 0)}), 0, errPartialTurnFrame},
      // The first two bits decide: a cookie behind a channel number is data.
      {"ChannelData carrying the cookie", cookieInChannelData, 20, {}},
  };
  for (const auto& c : cases) {
    auto got = consumeSingleTURNFrame(c.bytes);
    if (c.size) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.size) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error(), c.err) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(STUNConn, StreamsCutIntoWholeFrames) {
  const Bytes a = StunMessage(8, 0xA1), b = StunMessage(36, 0xB2), cd = ChannelData(0x4001, 5);
  const Bytes tiny = ChannelData(0x4002, 4);
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> frames;
  };
  std::vector<Case> cases = {
      {"two messages in one read", {Concat({a, b})}, {a, b}},
      {"one message over several reads, cut inside the header", Cut(b, {3, 10, 9, 1}), {b}},
      {"byte by byte", Bytewise(Concat({a, cd})), {a, cd}},
      {"ChannelData with padding, then STUN", Cut(Concat({cd, a}), {7}), {cd, a}},
      // Regression: a small final ChannelData frame is not held back.
      {"small ChannelData frame last", {Concat({a, tiny})}, {a, tiny}},
      {"header and rest of the next frame in one read", Cut(Concat({a, b, cd}), {30, 50}), {a, b, cd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<ScriptedConn>(c.pieces);
    STUNConn conn(raw);
    auto d = Drain(conn, *raw);
    EXPECT_EQ(d.frames, c.frames);
    EXPECT_EQ(d.err.Text(), "EOF");
  }
}

TEST(STUNConn, SecondFrameOfOneReadNeedsNoNewRead) {
  const Bytes a = StunMessage(8), b = StunMessage(12);
  auto raw = std::make_shared<ScriptedConn>(std::vector<Bytes>{Concat({a, b})});
  STUNConn conn(raw);
  auto d = Drain(conn, *raw);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.readsBefore[0], 1);
  EXPECT_EQ(d.readsBefore[1], 1);
}

TEST(STUNConn, GarbageAtFrameBoundaryEndsTheStreamForGood) {
  const Bytes a = StunMessage(4);
  Bytes garbage(24, 0x01);  // first bits 00 but no magic cookie
  auto raw = std::make_shared<ScriptedConn>(std::vector<Bytes>{Concat({a, garbage}), StunMessage(4)});
  STUNConn conn(raw);
  auto d = Drain(conn, *raw);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.err, errNotTurnFrame);
  EXPECT_EQ(d.err.Text(), "data is not a valid TURN frame, no STUN or ChannelData found");
  // Nothing is consumed: the next read fails the same way without reading.
  int reads = raw->reads;
  Bytes buf(kMaxStreamFrameSize);
  EXPECT_EQ(common::RunSync(conn.ReadFrom(buf)).err, errNotTurnFrame);
  EXPECT_EQ(raw->reads, reads);
}

TEST(STUNConn, LargestFramesArriveWholeOrNotAtAll) {
  const Bytes big = StunMessage(0xFFFF), small = StunMessage(4);
  {
    auto raw = std::make_shared<ScriptedConn>(Cut(Concat({big, small}), {1000, 30000, 7}));
    STUNConn conn(raw);
    auto d = Drain(conn, *raw);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0], big);
    EXPECT_EQ(d.frames[1], small);
  }
  {
    // Regression: a frame longer than the reader's buffer is refused, never
    // handed out cut short.
    auto raw = std::make_shared<ScriptedConn>(std::vector<Bytes>{Concat({StunMessage(1600), small})});
    STUNConn conn(raw);
    auto d = Drain(conn, *raw, 1500);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_TRUE(d.err.Is(errFrameTooLarge)) << d.err.Text();
    EXPECT_EQ(d.err.Text(), "TURN frame of 1620 bytes does not fit the read buffer of 1500 bytes");
  }
}

// An idle connection holds only its small buffer: the large one exists only
// while a frame needs it, whether the frame came alone or with the start of
// the next one behind it. Frames are handed out in place.
TEST(STUNConn, LargeBufferOnlyWhileALargeFrameNeedsIt) {
  const Bytes big = StunMessage(0xFFFF), small = StunMessage(4), cd = ChannelData(0x4001, 5);
  const Bytes medium = StunMessage(1480);
  auto raw = std::make_shared<ScriptedConn>(
      std::vector<Bytes>{small, medium, Concat({big, small}), Concat({cd, big}), Concat({small, cd})});
  STUNConn conn(raw);
  EXPECT_EQ(conn.BufferCapacity(), 0u) << "nothing is held before the first read";
  const struct {
    const Bytes& frame;
    size_t capacity;  // at least
  } want[] = {{small, kStreamFirstBufferSize}, {medium, kStreamBufferSize}, {big, kMaxStreamFrameSize},
              {small, kStreamBufferSize},      {cd, kStreamBufferSize},     {big, kMaxStreamFrameSize},
              {small, kStreamBufferSize},      {cd, kStreamBufferSize}};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto f = common::RunSync(conn.ReadFrame());
    ASSERT_FALSE(f.err) << i;
    EXPECT_TRUE(std::ranges::equal(f.bytes, want[i].frame)) << i;
    if (want[i].capacity == kMaxStreamFrameSize) {
      EXPECT_GE(conn.BufferCapacity(), kMaxStreamFrameSize) << i;
    } else {
      EXPECT_EQ(conn.BufferCapacity(), want[i].capacity) << i;
    }
  }
  EXPECT_EQ(common::RunSync(conn.ReadFrame()).err.Text(), "EOF");
}

TEST(STUNConn, BytesDeliveredWithAnErrorAreFramedFirst) {
  const Bytes a = StunMessage(8), cd = ChannelData(0x4000, 0);
  auto raw = std::make_shared<ScriptedConn>(Cut(Concat({a, cd}), {5}), common::Error::New("connection reset"));
  raw->deliverErrorWithLastPiece = true;
  STUNConn conn(raw);
  auto d = Drain(conn, *raw);
  EXPECT_EQ(d.frames, (std::vector<Bytes>{a, cd}));
  EXPECT_EQ(d.err.Text(), "connection reset");
}

TEST(STUNConn, WritesAndControlGoToTheConnection) {
  auto raw = std::make_shared<ScriptedConn>(std::vector<Bytes>{});
  auto conn = NewSTUNConn(raw);
  const Bytes cd = {0x40, 0x00, 0x00, 0x01, 0x7E};  // written as given, no padding added
  auto w = conn->WriteTo(cd, common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 9));
  EXPECT_EQ(w.n, cd.size());
  EXPECT_FALSE(w.err);
  EXPECT_EQ(raw->written, cd);
  EXPECT_EQ(conn->LocalAddr(), raw->LocalAddr());
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(raw->closed);
}

// A client writes frames to a server-side STUNConn over host TCP, which hands
// each out and writes it back: `rounds` times inside one task.
asio::awaitable<size_t> EchoFrames(std::shared_ptr<common::PacketConn> server, std::shared_ptr<common::Conn> client,
                                   int rounds, bool count) {
  Bytes stun = StunMessage(28), cd = ChannelData(0x4001, 5), tiny = ChannelData(0x4002, 0);
  Bytes buf(kMaxStreamFrameSize), back(64);
  const common::Addr to = client->LocalAddr();
  if (count) {
    testsupport::StartCountingAllocations();
  }
  size_t ok = 0;
  for (int i = 0; i < rounds; ++i) {
    const Bytes& frame = i % 3 == 0 ? stun : i % 3 == 1 ? cd : tiny;
    if (client->Write(frame).err) break;
    auto r = co_await server->ReadFrom(buf);
    if (r.err || r.n != frame.size()) break;
    if (server->WriteTo(std::span(buf).first(r.n), to).err) break;
    size_t got = 0;
    while (got < frame.size()) {
      auto rr = co_await client->Read(std::span(back).subspan(got, frame.size() - got));
      if (rr.err) break;
      got += rr.n;
    }
    if (got != frame.size()) break;
    ++ok;
  }
  testsupport::StopCountingAllocations();
  co_return ok;
}

TEST(STUNConnAllocations, FramesInAndOutAllocateNothing) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  auto listener = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto accepted = asio::co_spawn(common::Executor(), (*listener)->Accept(), asio::use_future);
  auto client = common::RunSync(net::DialTCP((*listener)->LocalAddr()));
  ASSERT_TRUE(client);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto a = accepted.get();
  ASSERT_FALSE(a.err);
  auto server = NewSTUNConn(a.conn);

  // Warm-up: the connection's buffer and Asio's per-thread caches fill.
  ASSERT_EQ(common::RunSync(EchoFrames(server, *client, 300, false)), 300u);
  ASSERT_EQ(common::RunSync(EchoFrames(server, *client, 3000, true)), 3000u);
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);

  // The counter does see allocations.
  testsupport::StartCountingAllocations();
  auto probe = std::make_shared<int>(1);
  testsupport::StopCountingAllocations();
  EXPECT_GT(testsupport::CountedAllocations(), 0u);
  server->Close();
  (*client)->Close();
  (*listener)->Close();
}

}  // namespace
}  // namespace turn
