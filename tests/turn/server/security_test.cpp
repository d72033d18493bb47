// Requests as an attacker would send them: peers in the operator's own
// networks, attributes appended after MESSAGE-INTEGRITY to a captured
// request, another user's credentials on someone's five-tuple, another
// client's nonce from a forged source, and more allocations than the quotas
// allow.
#include "common/ip_prefix.h"
#include "net/host_udp_conn.h"
#include "support/host_relay.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/peer_policy.h"
#include "turn/allocation/quota.h"
#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/shared_secret_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>

namespace turn::server::testing {
namespace {

using allocation::PeerPolicy;

constexpr auto kPermissionOK = stun::NewType(stun::MethodCreatePermission, stun::ClassSuccessResponse);
constexpr auto kBindOK = stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse);

// The server's public IP in these tests; it listens on 0.0.0.0:3478.
const common::IP kPublicIP = common::IP::V4(203, 0, 113, 5);

std::shared_ptr<const PeerPolicy> Policy(std::string_view allow, std::string_view deny) {
  auto p = std::make_shared<PeerPolicy>(PeerPolicy::WithDefaultDenyList());
  p->Allow(*common::ParseIPPrefixList(allow));
  p->Deny(*common::ParseIPPrefixList(deny));
  const common::IP own[] = {kPublicIP};
  p->DenyListeningAddress(common::Addr::UDP(common::IP::V4Unspecified(), 3478), own);
  return p;
}

// Loopback relay sockets that report an IPv6 relay address, so that IPv6
// peers are of the relay's family (no data is relayed through them here).
class V6RelayGenerator final : public allocation::RelayAddressGenerator {
 public:
  common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network, uint16_t port) override {
    auto r = inner_.AllocatePacketConn(network, port);
    if (r) r->relayAddr = common::Addr::UDP(*common::IP::Parse("2001:db8::5"), r->relayAddr.port);
    return r;
  }
  common::Result<allocation::RelayConn> AllocateConn(std::string_view n, uint16_t p) override {
    return inner_.AllocateConn(n, p);
  }
  common::Error Validate() override { return {}; }

 private:
  testsupport::LoopbackRelayGenerator inner_;
};

common::Addr Peer(std::string_view text) {
  const size_t colon = text.rfind(':');
  std::string_view ip = text.substr(0, colon);
  if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
  return common::Addr::UDP(*common::IP::Parse(ip), static_cast<uint16_t>(std::stoi(std::string(text.substr(colon + 1)))));
}

// Each peer against the answers of CreatePermission and ChannelBind under
// four servers: no policy (the library's default), the program's default
// policy, one with -allow-peers and one with -allow-peers and -deny-peers.
// 0 is success. CreatePermission names an IP only; ChannelBind a transport
// address, so the server's listening port and the ports of its own IP where
// no relay socket is open matter to it alone.
TEST_F(HandlerTest, PeerPolicyDecidesWhichPeersMayBeRelayedTo) {
  const std::shared_ptr<const PeerPolicy> policies[] = {
      nullptr,
      Policy("", ""),
      Policy("127.0.0.0/8,10.0.0.0/8,::1/128,fc00::/7", ""),
      Policy("10.0.0.0/8", "10.9.0.0/16,198.51.100.0/24,2001:db8:1::/48"),
  };
  using Codes = std::array<int, 4>;
  struct Row {
    const char* peer;
    Codes permission;
    std::optional<Codes> bind{};  // when it differs from `permission`
    bool v6Relay = false;
  };
  const Codes allowed{0, 0, 0, 0}, deniedByDefault{0, 403, 403, 403}, opened{0, 403, 0, 0},
      openedButLoopback{0, 403, 0, 403};
  const Row rows[] = {
      {"198.51.100.7:5000", {0, 0, 0, 403}},  // public, unless denied explicitly
      // The public IP: a permission (other allocations' relays are there),
      // but no transport address without a relay socket, such as a DNS of
      // the server's own host, nor the listening port.
      {"203.0.113.5:53", allowed, Codes{0, 403, 403, 403}},
      {"203.0.113.5:3478", allowed, Codes{0, 403, 403, 403}},
      {"0.0.0.0:5000", deniedByDefault},
      {"10.1.2.3:5000", opened},
      {"10.9.1.1:5000", openedButLoopback},  // opened, then denied explicitly
      {"100.64.0.1:5000", deniedByDefault},
      {"127.0.0.1:5000", openedButLoopback},
      {"127.0.0.1:3478", openedButLoopback, Codes{0, 403, 403, 403}},
      // Judged as the IPv4 address they map (another port: the same address
      // would be bound already).
      {"[::ffff:127.0.0.1]:5001", openedButLoopback},
      {"[::ffff:10.9.1.1]:5001", openedButLoopback},
      {"169.254.169.254:80", deniedByDefault},
      {"172.16.0.1:5000", deniedByDefault},
      {"192.0.0.1:5000", deniedByDefault},
      {"192.168.1.1:5000", deniedByDefault},
      {"198.18.0.1:5000", deniedByDefault},
      {"224.0.0.1:5000", deniedByDefault},
      {"240.0.0.1:5000", deniedByDefault},
      {"255.255.255.255:5000", deniedByDefault},
      {"[2001:db8::5]:5000", {443, 443, 443, 443}},  // IPv6 peer, IPv4 relay
      {"[2001:db8::7]:5000", allowed, std::nullopt, true},
      {"[2001:db8:1::7]:5000", {0, 0, 0, 403}, std::nullopt, true},
      {"[::1]:5000", openedButLoopback, std::nullopt, true},
      {"[::]:5000", deniedByDefault, std::nullopt, true},
      {"[fe80::1]:5000", deniedByDefault, std::nullopt, true},
      {"[fd12::1]:5000", openedButLoopback, std::nullopt, true},
      {"[ff02::1]:5000", deniedByDefault, std::nullopt, true},
      {"[64:ff9b::a00:1]:5000", deniedByDefault, std::nullopt, true},  // NAT64 form of 10.0.0.1
      {"198.51.100.7:5000", {443, 443, 443, 443}, std::nullopt, true},  // IPv4 peer, IPv6 relay
  };
  for (size_t p = 0; p < std::size(policies); ++p) {
    for (bool v6Relay : {false, true}) {
      UseManager(policies[p], {}, v6Relay ? std::make_shared<V6RelayGenerator>() : nullptr);
      Allocate();
      auto a = ClientAllocation();
      uint16_t number = 0x4000;
      for (const Row& row : rows) {
        if (row.v6Relay != v6Relay) continue;
        SCOPED_TRACE(::testing::Message() << "policy " << p << ", peer " << row.peer);
        const common::Addr peer = Peer(row.peer);
        const proto::PeerAddress attr(peer.ip, peer.port);

        const int permission = row.permission[p];
        Handle(Authed(stun::MethodCreatePermission, attr));
        auto answer = TakeAnswer();
        if (permission == 0) {
          EXPECT_EQ(answer.Type, kPermissionOK);
          EXPECT_NE(a->GetPermission(peer), nullptr);
        } else {
          EXPECT_EQ(ErrorCodeOf(answer), permission);
          EXPECT_EQ(a->GetPermission(peer), nullptr);
        }

        const int bind = row.bind ? (*row.bind)[p] : permission;
        Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(number), attr));
        answer = TakeAnswer();
        if (bind == 0) {
          EXPECT_EQ(answer.Type, kBindOK);
          EXPECT_NE(a->GetChannelByNumber(number), nullptr);
        } else {
          EXPECT_EQ(ErrorCodeOf(answer), bind);
          EXPECT_EQ(a->GetChannelByNumber(number), nullptr);
        }
        ++number;

        // A denied transport address gets nothing through a Send either,
        // also where CreatePermission gave its IP a permission.
        if (bind == 403) {
          const std::vector<uint8_t> data{1};
          auto send = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), attr, proto::Data(data));
          EXPECT_TRUE(Handle(send).Is(errPeerDenied));
          ExpectNoAnswer();
        }
      }
    }
  }
}

// A relay socket drops what a denied peer sends, whatever permission or
// binding there is for it; an allowed peer's datagram sent after it is
// relayed (and shows that the first was handled and dropped).
TEST_F(HandlerTest, DatagramsFromDeniedPeersNeverReachTheClient) {
  UseManager(Policy("127.0.0.2/32", ""));
  Allocate();
  auto a = ClientAllocation();
  LoopbackUdpSocket denied;  // 127.0.0.1
  auto allowed = net::HostUDPConn::Listen("udp4", "127.0.0.2:0");
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  // Installed behind the handlers' back: the relay loop checks on its own.
  ASSERT_FALSE(a->AddPermission(allocation::NewPermission(denied.Addr(), log)));
  ASSERT_FALSE(a->AddChannelBind(allocation::NewChannelBind(0x4000, denied.Addr(), log), 1min));
  ASSERT_FALSE(a->AddPermission(allocation::NewPermission((*allowed)->LocalAddr(), log)));

  const std::vector<uint8_t> data{'h', 'i'};
  denied.SendTo(a->RelayAddr(), data);
  (void)(*allowed)->WriteTo(data, a->RelayAddr());
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() >= 1; }));
  auto indication = TakeAnswer();
  EXPECT_EQ(indication.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  proto::PeerAddress from;
  ASSERT_FALSE(from.GetFrom(indication));
  EXPECT_EQ(from.IP, common::IP::V4(127, 0, 0, 2));
  (void)(*allowed)->Close();
}

// RFC 5389 section 15.4: what follows MESSAGE-INTEGRITY (FINGERPRINT aside)
// is not signed and is ignored. Each row is a signed request with one
// attribute appended after the signature. Regression: the appended
// attributes used to count, so one captured request could be turned into
// others while its nonce lived.
TEST_F(HandlerTest, AttributesAfterIntegrityAreIgnored) {
  Allocate();
  auto a = ClientAllocation();
  const proto::PeerAddress signedPeer(common::IP::V4(192, 0, 2, 1), 1);
  const proto::PeerAddress appendedPeer(common::IP::V4(192, 0, 2, 66), 1);
  const common::Addr appendedAddr = common::Addr::UDP(appendedPeer.IP, 1);
  const std::vector<uint8_t> empty;
  struct Row {
    std::string name;
    stun::Message req;
    std::function<void(stun::Message&)> append;
    int code;  // 0: success
    std::function<void(const stun::Message& answer)> check;
    uint16_t portOffset = 0;  // the source: the owner's port plus this
  };
  const common::Addr owner = client;
  const auto from = [&](uint16_t portOffset) {
    return common::Addr::UDP(owner.ip, static_cast<uint16_t>(owner.port + portOffset));
  };
  // Allocations are made on ports of their own, signed with nonces for them.
  const auto allocateFrom = [&](uint16_t portOffset, const auto&... setters) {
    nonce = NonceFor(from(portOffset));
    stun::Message m = Authed(stun::MethodAllocate, setters...);
    nonce = NonceFor(owner);
    return m;
  };
  const auto seconds = [](const stun::Message& m) {
    proto::Lifetime l;
    EXPECT_FALSE(l.GetFrom(m));
    return std::chrono::duration_cast<std::chrono::seconds>(l.Duration).count();
  };
  Row rows[] = {
      {"Refresh with LIFETIME 0 appended", Authed(stun::MethodRefresh),
       [](stun::Message& m) { ASSERT_FALSE(proto::Lifetime(0s).AddTo(m)); }, 0,
       [&](const stun::Message& answer) {
         EXPECT_EQ(seconds(answer), 600);
         EXPECT_EQ(ClientAllocation(), a);
       }},
      {"CreatePermission with a peer appended", Authed(stun::MethodCreatePermission, signedPeer),
       [&](stun::Message& m) { ASSERT_FALSE(appendedPeer.AddTo(m)); }, 0,
       [&](const stun::Message&) {
         EXPECT_NE(a->GetPermission(common::Addr::UDP(signedPeer.IP, 9)), nullptr);
         EXPECT_EQ(a->GetPermission(appendedAddr), nullptr);
       }},
      {"CreatePermission with a peer after FINGERPRINT", Authed(stun::MethodCreatePermission, signedPeer),
       [&](stun::Message& m) {
         ASSERT_FALSE(stun::Fingerprint.AddTo(m));
         ASSERT_FALSE(appendedPeer.AddTo(m));
       },
       0, [&](const stun::Message&) { EXPECT_EQ(a->GetPermission(appendedAddr), nullptr); }},
      {"CreatePermission with its only peer appended", Authed(stun::MethodCreatePermission),
       [&](stun::Message& m) { ASSERT_FALSE(appendedPeer.AddTo(m)); }, 400,
       [&](const stun::Message&) { EXPECT_EQ(a->GetPermission(appendedAddr), nullptr); }},
      {"ChannelBind with its CHANNEL-NUMBER appended", Authed(stun::MethodChannelBind, appendedPeer),
       [](stun::Message& m) { ASSERT_FALSE(proto::ChannelNumber(0x4001).AddTo(m)); }, 400,
       [&](const stun::Message&) { EXPECT_EQ(a->GetChannelByNumber(0x4001), nullptr); }},
      {"ChannelBind with its peer appended", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4002)),
       [&](stun::Message& m) { ASSERT_FALSE(appendedPeer.AddTo(m)); }, 400,
       [&](const stun::Message&) { EXPECT_EQ(a->GetChannelByNumber(0x4002), nullptr); }},
      {"Allocate with REQUESTED-TRANSPORT appended", allocateFrom(1),
       [](stun::Message& m) { ASSERT_FALSE(proto::RequestedTransport(proto::ProtoUDP).AddTo(m)); }, 400, nullptr, 1},
      {"Allocate with DONT-FRAGMENT appended", allocateFrom(2, proto::RequestedTransport(proto::ProtoUDP)),
       [&](stun::Message& m) { m.Add(proto::AttrDontFragment, empty); }, 0, nullptr, 2},
      {"Allocate with LIFETIME appended", allocateFrom(3, proto::RequestedTransport(proto::ProtoUDP)),
       [](stun::Message& m) { ASSERT_FALSE(proto::Lifetime(30s).AddTo(m)); }, 0,
       [&](const stun::Message& answer) { EXPECT_EQ(seconds(answer), 600); }, 3},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.append(row.req);
    client = from(row.portOffset);
    Handle(row.req);
    auto answer = TakeAnswer();
    if (row.code == 0) {
      EXPECT_EQ(answer.Type.Class, stun::ClassSuccessResponse);
    } else {
      EXPECT_EQ(ErrorCodeOf(answer), row.code);
    }
    if (row.check) row.check(answer);
  }
}

// RFC 5766 section 4: requests on an allocation must be signed by the user
// who made it. Regression: any user's credentials used to act on any
// five-tuple's allocation.
TEST_F(HandlerTest, AnotherUsersCredentialsGet441AndChangeNothing) {
  users.emplace("mallory", TestKey("mallory", kRealm, "pw"));
  ASSERT_FALSE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), proto::Lifetime(60s))));
  ASSERT_EQ(TakeAnswer().Type.Class, stun::ClassSuccessResponse);
  auto a = ClientAllocation();
  const proto::PeerAddress peer(common::IP::V4(192, 0, 2, 1), 1);
  struct Row {
    std::string name;
    stun::Method method;
    std::function<stun::Message(std::string_view user)> request;
  };
  const Row rows[] = {
      {"Refresh", stun::MethodRefresh,
       [&](std::string_view u) { return AuthedAs(u, stun::MethodRefresh, proto::Lifetime(3000s)); }},
      {"Refresh deleting", stun::MethodRefresh,
       [&](std::string_view u) { return AuthedAs(u, stun::MethodRefresh, proto::Lifetime(0s)); }},
      {"CreatePermission", stun::MethodCreatePermission,
       [&](std::string_view u) { return AuthedAs(u, stun::MethodCreatePermission, peer); }},
      {"ChannelBind", stun::MethodChannelBind,
       [&](std::string_view u) { return AuthedAs(u, stun::MethodChannelBind, proto::ChannelNumber(0x4000), peer); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = row.request("mallory");
    EXPECT_TRUE(Handle(req).Is(errWrongCredentials));
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, stun::NewType(row.method, stun::ClassErrorResponse));
    EXPECT_EQ(ErrorCodeOf(answer), 441);
    EXPECT_EQ(ClientAllocation(), a);
    EXPECT_LE(a->RemainingLifetime(), 60s);
    EXPECT_EQ(a->PermissionCount(), 0u);
    EXPECT_EQ(a->GetChannelByNumber(0x4000), nullptr);
  }
  // The owner's own requests go through.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(Handle(row.request(kUser)));
    EXPECT_EQ(TakeAnswer().Type, stun::NewType(row.method, stun::ClassSuccessResponse));
    if (row.method == stun::MethodRefresh && !ClientAllocation()) Allocate();
  }
}

// A nonce authenticates only the client it was given to. Regression: with a
// user's key, an attacker fetched a nonce from its own address and then,
// from a victim's forged address (UDP needs no handshake), made an
// allocation, permissions and Send indications for the victim without ever
// seeing an answer.
TEST_F(HandlerTest, NonceFetchedElsewhereMakesNoAllocationForAForgedSource) {
  // The fixture's client is the victim; the attacker's nonce is its own.
  nonce = NonceFor(common::Addr::UDP(common::IP::V4(198, 51, 100, 7), 50000));
  EXPECT_FALSE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP))));
  auto answer = TakeAnswer();  // to the victim, as any challenge
  EXPECT_EQ(ErrorCodeOf(answer), 438);
  EXPECT_TRUE(answer.Contains(stun::AttrNonce));
  EXPECT_EQ(ClientAllocation(), nullptr);
}

// The quotas hold over all managers of a server (they share one quota), and
// a deleted allocation gives its place back at once.
TEST_F(HandlerTest, QuotasAnswer486AndFreeAPlaceOnDeletion) {
  users.emplace("mallory", TestKey("mallory", kRealm, "pw"));
  auto quota = std::make_shared<allocation::AllocationQuota>(2, 3);
  UseManager(nullptr, quota);
  auto other = testsupport::NewLoopbackRelayManager(log, nullptr, quota);
  const common::Addr base = client;
  // Each allocation from a port of its own, with a nonce for that port.
  const auto moveTo = [&](uint16_t port) {
    client.port = static_cast<uint16_t>(base.port + port);
    nonce = NonceFor();
  };
  const auto allocate = [&](std::string_view user, uint16_t port, bool viaOther = false) {
    moveTo(port);
    auto req = AuthedAs(user, stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
    std::vector<uint8_t> buf(req.Raw.begin(), req.Raw.end());
    Request r = NewRequest(buf);
    if (viaOther) r.AllocationManager = other;
    const common::Error err = HandleRequest(r);
    auto answer = TakeAnswer();
    if (answer.Type.Class == stun::ClassSuccessResponse) return 0;
    if (ErrorCodeOf(answer) == 486) {
      EXPECT_TRUE(err.Is(allocation::errUserQuotaReached) || err.Is(allocation::errTotalQuotaReached)) << err.Text();
    }
    return ErrorCodeOf(answer);
  };
  const auto refresh0 = [&](std::string_view user, uint16_t port) {
    moveTo(port);
    ASSERT_FALSE(Handle(AuthedAs(user, stun::MethodRefresh, proto::Lifetime(0s))));
    EXPECT_EQ(TakeAnswer().Type.Class, stun::ClassSuccessResponse);
  };

  EXPECT_EQ(allocate(kUser, 1), 0);
  EXPECT_EQ(allocate(kUser, 2, true), 0);  // counted with the first, across managers
  EXPECT_EQ(allocate(kUser, 3), 486);      // the user's quota
  EXPECT_EQ(allocate("mallory", 4), 0);
  EXPECT_EQ(allocate("mallory", 5, true), 486);  // the total
  EXPECT_EQ(quota->Total(), 3u);

  // A refused Allocate takes no place, also one refused after its place
  // was taken (lifetime 0 fails in the manager: 508).
  refresh0("mallory", 4);
  EXPECT_EQ(quota->Total(), 2u);
  moveTo(6);
  Handle(AuthedAs("mallory", stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), proto::Lifetime(0s)));
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 508);
  EXPECT_EQ(quota->Total(), 2u);

  // Deleting frees the user's place at once.
  refresh0(kUser, 1);
  EXPECT_EQ(quota->OfUser(kUser), 1u);
  EXPECT_EQ(allocate(kUser, 3), 0);

  // Once nobody holds an allocation, the per-user table is empty again.
  refresh0(kUser, 3);
  moveTo(2);
  auto req = Authed(stun::MethodRefresh, proto::Lifetime(0s));
  std::vector<uint8_t> buf(req.Raw.begin(), req.Raw.end());
  Request r = NewRequest(buf);
  r.AllocationManager = other;
  ASSERT_FALSE(HandleRequest(r));
  TakeAnswer();
  EXPECT_EQ(quota->Total(), 0u);
  EXPECT_EQ(quota->Users(), 0u);
  other->Close();
}

// With time-limited credentials the user quota counts the NAME of
// "EXPIRY:NAME", so every credential minted for one name shares its quota.
// Regression: each minted user name had a quota of its own, so a client
// lifted its quota by having more names minted. A user of the users file is
// counted under its whole name, colons included.
TEST_F(HandlerTest, UserQuotaCountsTimeLimitedCredentialsByTheirName) {
  auto quota = std::make_shared<allocation::AllocationQuota>(1, 0);
  UseManager(nullptr, quota);
  auto secrets = std::make_shared<SharedSecretAuth>(
      std::make_shared<common::ManualClock>(common::TimeSource::WallTime(1600000000s)));
  const std::string_view secret[] = {"north-wind"};
  ASSERT_FALSE(secrets->SetSecrets(secret));
  authKeys = NewSharedSecretAuthKeysHandler(secrets, std::string(kRealm));
  // Passwords: printf %s USER | openssl dgst -sha1 -hmac north-wind -binary | base64
  const std::map<std::string, std::vector<uint8_t>> minted = {
      {"1700000000:alice", TestKey("1700000000:alice", kRealm, "Oko4dt8u/EbTRjRUJWQDFm/zTCc=")},
      {"1700000100:alice", TestKey("1700000100:alice", kRealm, "epV9/zskVJT+GzjIwcnd0OcG5IE=")},
  };
  for (const char* name : {"1700000000:bob", "1700000100:bob"}) users.emplace(name, TestKey(name, kRealm, "pw"));

  const common::Addr base = client;
  uint16_t port = 0;
  // The ERROR-CODE of the answer to an Allocate of `user` from a port of its
  // own; -1 for a success.
  const auto allocateAs = [&](const std::string& user) {
    client.port = static_cast<uint16_t>(base.port + ++port);
    nonce = NonceFor();
    const auto it = minted.find(user);
    const std::vector<uint8_t>& userKey = it != minted.end() ? it->second : users.at(user);
    (void)Handle(Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                       proto::RequestedTransport(proto::ProtoUDP), stun::Username(user), stun::Realm(kRealm),
                       stun::Nonce(nonce), stun::MessageIntegrity(userKey)));
    return ErrorCodeOf(TakeAnswer());
  };

  EXPECT_EQ(allocateAs("1700000000:alice"), -1);
  EXPECT_EQ(allocateAs("1700000100:alice"), 486) << "another expiry of the same name";
  EXPECT_EQ(quota->OfUser("alice"), 1u);

  EXPECT_EQ(allocateAs("1700000000:bob"), -1);
  EXPECT_EQ(allocateAs("1700000100:bob"), -1) << "users of the users file are their whole names";
  EXPECT_EQ(quota->OfUser("1700000000:bob"), 1u);
  EXPECT_EQ(quota->OfUser("bob"), 0u);
}

}  // namespace
}  // namespace turn::server::testing
