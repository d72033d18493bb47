/*
 * Drives the request handlers without a read loop. The constructor sets up a loopback relay
 * manager, one known user and a nonce; Handle() wraps bytes in a Request built from the current
 * members, and the answer is read back from the writes recorded on the connection. Tests steer a
 * request by changing members such as client, users or authKeys before calling Handle().
 * UseManager() swaps the manager, so it belongs before any allocation the test wants to keep.
 */
#include "turn/server/fixture.h"

#include "support/host_relay.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace turn::server::testing {

// The long-term credential key of STUN: the MD5 of "user:realm:password". The 16 bytes reserved
// are exactly the size of that digest.
std::vector<uint8_t> TestKey(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string text = fmt::format("{}:{}:{}", user, realm, password);
  std::vector<uint8_t> out(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

HandlerTest::HandlerTest() {
  manager = testsupport::NewLoopbackRelayManager(log, {}, {}, {}, {}, clock);
  key = TestKey(kUser, kRealm, kPassword);
  users.emplace(std::string(kUser), key);
  // Looks in users at call time, so names that a test adds later are found as well.
  auth = [this](std::string_view username, std::string_view, const common::Addr&)
      -> std::optional<std::vector<uint8_t>> {
    auto it = users.find(username);
    if (it == users.end()) return std::nullopt;
    return it->second;
  };
  nonce = NonceFor(client);
}

HandlerTest::~HandlerTest() { manager->Close(); }

// Takes counts, clock and maxBytesPerSecond as they stand now; setting those members afterwards
// does not replace what was passed here.
void HandlerTest::UseManager(std::shared_ptr<const allocation::PeerPolicy> policy,
                             std::shared_ptr<allocation::AllocationQuota> quota,
                             std::shared_ptr<allocation::RelayAddressGenerator> generator) {
  manager->Close();
  manager = testsupport::NewLoopbackRelayManager(log, std::move(policy), std::move(quota), std::move(generator), counts,
                                                 clock, maxBytesPerSecond);
  ASSERT_NE(manager, nullptr);
}

common::Error HandlerTest::Handle(std::span<const uint8_t> bytes, std::optional<common::Addr> from) {
  // Like the read loop: the datagram lies in a receive buffer that the next
  // datagram overwrites.
  std::vector<uint8_t> buf(bytes.begin(), bytes.end());
  Request r = NewRequest(buf);
  if (from) r.SrcAddr = *from;
  common::Error err = HandleRequest(r);
  // Overwritten after handling, so anything that still points into the datagram reads 0xEE and
  // shows up as a wrong result.
  std::fill(buf.begin(), buf.end(), 0xEE);
  return err;
}

// The handlers are passed by address, so reassigning them affects later requests. Buff is a view
// that the caller keeps alive, and Metrics is null unless a test has set counts.
Request HandlerTest::NewRequest(std::span<const uint8_t> bytes) {
  return Request{
      .Conn = conn,
      .SrcAddr = client,
      .Buff = bytes,
      .AllocationManager = manager,
      .Nonces = &nonces,
      .AuthHandler = &auth,
      .AuthKeysHandler = &authKeys,
      .Log = log,
      .Realm = kRealm,
      .ChannelBindTimeout = channelBindTimeout,
      .MaxAllocationLifetime = maxAllocationLifetime,
      .Buffers = scratch,
      .Metrics = counts.get(),
      .AlternateServers = alternates,
  };
}

stun::Message HandlerTest::TakeAnswer() {
  auto writes = conn->Writes();
  conn->ClearWrites();
  stun::Message m;
  // Not fatal, since ASSERT macros need a void function; the check below therefore returns an
  // empty message before back() is used.
  EXPECT_EQ(writes.size(), 1u) << "expected exactly one answer";
  if (writes.empty()) return m;
  EXPECT_EQ(writes.back().addr, client);
  EXPECT_FALSE(m.Write(writes.back().bytes));
  return m;
}

void HandlerTest::ExpectNoAnswer() {
  EXPECT_EQ(conn->WriteCount(), 0u);
  conn->ClearWrites();
}

// The assertions end just this helper; a caller goes on after a failure.
void HandlerTest::Allocate() {
  auto req = Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
  ASSERT_FALSE(Handle(req));
  auto answer = TakeAnswer();
  ASSERT_EQ(answer.Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));
  ASSERT_NE(ClientAllocation(), nullptr);
}

// Looks up by the current client, so changing client after Allocate() finds a different allocation
// or none.
std::shared_ptr<allocation::Allocation> HandlerTest::ClientAllocation() const {
  return manager->GetAllocation(allocation::FiveTuple{allocation::kProtocolUDP, client, conn->LocalAddr()});
}

int HandlerTest::ErrorCodeOf(const stun::Message& m) {
  stun::ErrorCodeAttribute code;
  // An error here means no readable ERROR-CODE; -1 cannot be mistaken for a real code.
  if (code.GetFrom(m)) return -1;
  return code.Code;
}

}  // namespace turn::server::testing
