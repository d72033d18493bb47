/*
 * Checks how one datagram is sorted and what comes back for it. Bytes go through HandleRequest,
 * which treats them as ChannelData or as a STUN message and then picks a handler by class and
 * method. The tests look at two results: the returned error, whose text or identity names the
 * cause, and the writes recorded on the fake connection, which show whether the client got an
 * answer. Further tests cover when error texts are formatted, what is reported if an error
 * response cannot be sent, and whether handling survives mutated input. TakeAnswer() and
 * ExpectNoAnswer() clear the recorded writes, so each check starts from an empty list.
 */
#include "common/clock.h"
#include "logging/rate_limit.h"
#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/handlers.h"

#include <gmock/gmock.h>
#include <random>
#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DispatchTest : public HandlerTest {};

TEST_F(DispatchTest, BindingAnsweredWithMappedAddressAndFingerprint) {
  // Differs from the fixture's usual client, so the mapped address can match only if it is taken
  // from the datagram's source. It is set before Handle(), which reads client when it builds the
  // request.
  client = common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 32853);
  auto req = Plain(stun::BindingRequest);
  ASSERT_FALSE(Handle(req));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, stun::BindingSuccess);
  EXPECT_EQ(answer.TransactionID, req.TransactionID);
  // Fatal because the two lines below index into the list. The order matters as well: FINGERPRINT
  // has to be the last attribute of a STUN message.
  ASSERT_EQ(answer.Attributes.size(), 2u);
  EXPECT_EQ(answer.Attributes[0].Type, stun::AttrXORMappedAddress);
  EXPECT_EQ(answer.Attributes[1].Type, stun::AttrFingerprint);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(answer));
  EXPECT_EQ(mapped.IP, client.ip);
  EXPECT_EQ(mapped.Port, client.port);
  // Check() returns an error, so false means that the checksum matches.
  EXPECT_FALSE(stun::Fingerprint.Check(answer));
}

// Datagrams that are neither decodable STUN nor ChannelData: logged by the
// read loop, never answered.
TEST_F(DispatchTest, UndecodableDatagramsFailWithoutAnswer) {
  // Each entry breaks one thing. Three bytes cannot hold the 4-byte ChannelData header; the next
  // frame claims 5 bytes of data but carries 4; 0x8000 is just past the channel range; the last is
  // a complete 20-byte Binding header whose cookie is zero.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string prefix;
  } cases[] = {
      {"empty", {}, "failed to create stun message from packet: unexpected EOF: not enough bytes to read header"},
      {"3 bytes", {0x40, 0x00, 0x00}, "failed to create stun message from packet: "},
      {"channel length beyond the data", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}, "failed to create stun message"},
      {"channel 0x8000", {0x80, 0x00, 0x00, 0x00}, "failed to create stun message from packet: "},
      {"bad cookie",
       {0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "failed to create stun message from packet: BadFormat for message/cookie"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Handle(c.bytes).Text(), StartsWith(c.prefix));
    ExpectNoAnswer();
  }
}

// Both datagrams have the same size, length field and payload and differ only in the channel
// number, so the number alone decides which branch is taken.
TEST_F(DispatchTest, ChannelDataRangeDecidesTheBranch) {
  // 0x7FFF with a fitting length is ChannelData (which then finds no
  // allocation); 0x8000 is not.
  const common::Error err = Handle(std::vector<uint8_t>{0x7F, 0xFF, 0x00, 0x01, 0xAA, 0, 0, 0});
  // The tail is the five-tuple that was looked up: the client's address followed by the server's
  // local one.
  EXPECT_EQ(err.Text(), "unable to handle ChannelData from 127.0.0.1:40000: no allocation found for "
                        "127.0.0.1:40000:0.0.0.0:3478");
  // The cause can still be found beneath the added text, so callers can test for it without
  // comparing strings.
  EXPECT_TRUE(err.Is(errNoAllocationFound));
  EXPECT_THAT(Handle(std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01, 0xAA, 0, 0, 0}).Text(),
              StartsWith("failed to create stun message"));
  ExpectNoAnswer();
}

// Two refusals are told apart. A request or indication whose method has no handler in that class
// is an unexpected method; Send, for one, is handled as an indication but not as a request.
// Success and error responses are refused for their class, whatever the method.
TEST_F(DispatchTest, MessagesWithoutHandlerAreNotAnswered) {
  struct Case {
    stun::MessageType type;
    std::string text;
  } cases[] = {
      {stun::NewType(stun::MethodBinding, stun::ClassIndication),
       "unhandled STUN packet Binding-indication from 127.0.0.1:40000: unexpected method: Binding"},
      {stun::NewType(stun::MethodData, stun::ClassIndication),
       "unhandled STUN packet Data-indication from 127.0.0.1:40000: unexpected method: Data"},
      {stun::NewType(stun::Method(0x005), stun::ClassRequest),
       "unhandled STUN packet 0x5-request from 127.0.0.1:40000: unexpected method: 0x5"},
      {stun::NewType(stun::MethodSend, stun::ClassRequest),
       "unhandled STUN packet Send-request from 127.0.0.1:40000: unexpected method: Send"},
      {stun::BindingSuccess,
       "unhandled STUN packet Binding-success response from 127.0.0.1:40000: unexpected class: success response"},
      {stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse),
       "unhandled STUN packet Allocate-error response from 127.0.0.1:40000: unexpected class: error response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Handle(Plain(c.type)).Text(), c.text);
    ExpectNoAnswer();
  }
}

// A flood of datagrams that fail costs no formatting once the read loop's
// failure log has used its lines: the causes come back as their fixed values.
TEST_F(DispatchTest, ClientCausedFailuresAreFormattedOnlyWhileTheirLogHasRoom) {
  // Time moves only through Advance(), so the window cannot reopen by itself on a slow machine.
  auto clock = std::make_shared<common::ManualClock>();
  // Room for one line per one-second window, so a single Errorf() uses it up.
  logging::RateLimitedLog failures("error when handling datagram", 1, std::chrono::seconds(1), clock);
  // Calls HandleRequest directly because the failure log has to be set on the request, which the
  // fixture's Handle() does not do. The bytes are not copied here, so they must outlive the call.
  const auto handle = [&](std::span<const uint8_t> bytes) {
    Request r = NewRequest(bytes);
    r.FailureLog = &failures;
    return HandleRequest(r);
  };
  const std::vector<uint8_t> channelData{0x40, 0x00, 0x00, 0x01, 0xAA, 0, 0, 0};
  const std::string noAllocationText =
      "unable to handle ChannelData from 127.0.0.1:40000: no allocation found for 127.0.0.1:40000:0.0.0.0:3478";
  const stun::Message unknownMethod = Plain(stun::NewType(stun::Method(0x005), stun::ClassRequest));
  const stun::Message response = Plain(stun::BindingSuccess);

  // The window is still unused, so the full text is built. Handling does not take the line itself;
  // the Errorf() below does.
  EXPECT_EQ(handle(channelData).Text(), noAllocationText);
  failures.Errorf(*log, "{}", "the window's only line");
  // Compared with the error value and not its text: with the log full, the cause comes back
  // without the addresses.
  EXPECT_EQ(handle(channelData), errNoAllocationFound);
  EXPECT_EQ(handle(unknownMethod.Raw), errUnexpectedMethod);
  EXPECT_EQ(handle(response.Raw), errUnexpectedClass);
  ExpectNoAnswer();

  // One full window later there is room again. Both calls below get their full text although the
  // limit is one line, since handling checks for room without using it.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(handle(channelData).Text(), noAllocationText);
  EXPECT_EQ(handle(unknownMethod.Raw).Text(),
            "unhandled STUN packet 0x5-request from 127.0.0.1:40000: unexpected method: 0x5");
}

// Compares function addresses and runs no handler. A pair without a handler gives an empty result,
// so has_value() is asserted before the result is read.
TEST_F(DispatchTest, HandlerLookupByClassAndMethod) {
  struct Case {
    stun::MessageClass cls;
    stun::Method method;
    Handler want;
  } cases[] = {
      {stun::ClassRequest, stun::MethodBinding, &handleBindingRequest},
      {stun::ClassRequest, stun::MethodAllocate, &handleAllocateRequest},
      {stun::ClassRequest, stun::MethodRefresh, &handleRefreshRequest},
      {stun::ClassRequest, stun::MethodCreatePermission, &handleCreatePermissionRequest},
      {stun::ClassRequest, stun::MethodChannelBind, &handleChannelBindRequest},
      {stun::ClassIndication, stun::MethodSend, &handleSendIndication},
  };
  for (auto& c : cases) {
    auto h = getMessageHandler(c.cls, c.method);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.want);
  }
}

// When the error response cannot be written, the returned error joins the write failure and the
// original cause, so neither is lost. When it can, the cause comes back unchanged.
TEST_F(DispatchTest, FailedErrorResponseReportsBothErrors) {
  conn->SetWriteError(common::Error::New("write refused"));
  stun::Message out;
  const stun::ErrorCodeAttribute code(stun::CodeBadRequest);
  const stun::TransactionIDBytes id{};
  auto err = buildAndSendErr(*conn, client, out, common::Error::New("the cause"),
                             buildMsg(id, stun::BindingError, code));
  EXPECT_EQ(err.Text(), "failed to send error message write refused the cause");

  // An empty error switches the write failure off, so the same call now goes through and its 400
  // can be read back.
  conn->SetWriteError({});
  const auto cause = common::Error::New("the cause");
  EXPECT_EQ(buildAndSendErr(*conn, client, out, cause, buildMsg(id, stun::BindingError, code)), cause);
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 400);
}

TEST_F(DispatchTest, RequestKeepsNothingOfTheReceiveBuffer) {
  // Handle() overwrites the buffer after each call, as the next datagram
  // would; a Binding request after a failed one is still answered.
  EXPECT_TRUE(Handle(std::vector<uint8_t>{1, 2, 3}));
  auto req = Plain(stun::BindingRequest);
  ASSERT_FALSE(Handle(req));
  EXPECT_EQ(TakeAnswer().TransactionID, req.TransactionID);
}

}  // namespace
}  // namespace turn::server::testing

namespace turn::server::testing {
namespace {

// Mutated requests of every kind: whatever the bytes, handling returns (an
// answer or an error) and the next request is still served.
TEST_F(DispatchTest, MutatedDatagramsNeverBreakHandling) {
  // The allocation and the channel give the mutated datagrams live state to act on. Without them,
  // relayed data would stop at the missing allocation and the code behind it would not be reached.
  Allocate();
  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  // Drops the answer to the channel bind, which was not taken with TakeAnswer().
  conn->ClearWrites();

  const std::vector<uint8_t> data(32, 0x5A);
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP)).Raw);
  // The lifetime is not zero because a seed can go through unaltered, and a Refresh with lifetime
  // 0 deletes the allocation the other seeds rely on.
  seeds.push_back(Authed(stun::MethodRefresh, proto::Lifetime(600s)).Raw);
  seeds.push_back(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, 1)).Raw);
  // Every peer is on loopback, so no mutation can send beyond it.
  seeds.push_back(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4001),
                         proto::PeerAddress(peer.Addr().ip, 9)).Raw);
  seeds.push_back(Plain(stun::NewType(stun::MethodSend, stun::ClassIndication),
                        proto::PeerAddress(peer.Addr().ip, peer.Addr().port), proto::Data(data)).Raw);
  seeds.push_back(Plain(stun::BindingRequest, stun::Fingerprint).Raw);
  proto::ChannelData frame;
  frame.Number = 0x4000;
  frame.Data = data;
  frame.Encode();
  seeds.push_back(frame.Raw);

  // A fixed seed gives the same sequence of random choices on every run, which helps to repeat a
  // failure.
  std::mt19937 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> d = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        // The mask is between 1 and 255, never 0, so each flip changes its byte. The check for an
        // empty vector guards the modulo.
        for (int k = 0; k < 3 && !d.empty(); ++k) d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // cut short
        // The new size runs from 0 to the full size; the added 1 makes the uncut datagram possible
        // and keeps the divisor above zero.
        d.resize(rng() % (d.size() + 1));
        break;
      case 2:  // rewrite a length field (message or attribute header)
        // 24 bytes are a STUN header plus one attribute header, the least for which the offset
        // below is valid.
        if (d.size() >= 24) {
          // Offset 2 is the length field of the message or frame. The other choice is the second
          // half of a 4-byte word after the header, where an attribute length may lie. With 24
          // bytes the one word gives 20 + 0 + 2 = 22, so bytes 22 and 23 are written, the last
          // two.
          const size_t at = (rng() % 2 == 0) ? 2 : 20 + 4 * (rng() % ((d.size() - 20) / 4)) + 2;
          d[at] = static_cast<uint8_t>(rng());
          d[at + 1] = static_cast<uint8_t>(rng());
        }
        break;
      default:  // append garbage
        // n is drawn once, before the loop, so 0 to 15 bytes are appended.
        for (int k = 0, n = static_cast<int>(rng() % 16); k < n; ++k) d.push_back(static_cast<uint8_t>(rng()));
    }
    (void)Handle(d);
  }
  // Many mutated datagrams may have been answered, and TakeAnswer() below accepts exactly one
  // write.
  conn->ClearWrites();

  auto req = Plain(stun::BindingRequest);
  ASSERT_FALSE(Handle(req));
  EXPECT_EQ(TakeAnswer().TransactionID, req.TransactionID);
}

}  // namespace
}  // namespace turn::server::testing
