// The program with -public-ip6 on loopback: it listens on [::] beside
// 0.0.0.0 (UDP, TCP and TLS), hands out IPv4 relays to clients that ask for
// no family (as browsers do) over either family and IPv6 relays to those
// that ask for them, relays to IPv6 peers, and keeps its own IPv6 addresses
// closed.
#include "integration/process.h"
#include "integration/test_client.h"
#include "support/eventually.h"
#include "support/prom_text.h"
#include "support/test_certs.h"
#include "turn/client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;

using turn::proto::AddressFamily;
using turn::proto::ChannelNumber;
using turn::proto::PeerAddress;

const common::IP kLoopback6 = *common::IP::Parse("::1");

int ErrorCodeOf(const std::optional<stun::Message>& m) {
  if (!m) return -1;
  if (m->Type.Class == stun::ClassSuccessResponse) return 0;
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(*m)) return -1;
  return code.Code;
}

// The challenge, then the signed Allocate with the family attribute `family`
// (REQUESTED-ADDRESS-FAMILY unless given another).
template <typename FamilyAttribute = turn::proto::RequestedAddressFamily>
std::optional<stun::Message> AllocateFamily(TestClient& client, AddressFamily family) {
  stun::Message unsigned_;
  EXPECT_FALSE(turn::client::BuildUnsignedAllocate(unsigned_));
  auto challenge = client.Transact(unsigned_);
  if (!challenge || !client.LearnChallenge(*challenge)) return std::nullopt;
  return client.Transact(client.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP),
                                       FamilyAttribute(family)));
}

common::Addr RelayedOf(const std::optional<stun::Message>& m) {
  turn::proto::RelayedAddress relayed;
  if (!m || relayed.GetFrom(*m)) return {};
  return common::Addr::UDP(relayed.IP, relayed.Port);
}

// Every XOR-RELAYED-ADDRESS of an answer, in order.
std::vector<common::Addr> AllRelayedOf(std::optional<stun::Message>& m) {
  std::vector<common::Addr> all;
  if (!m) return all;
  (void)m->ForEach(stun::AttrXORRelayedAddress, [&](stun::Message& one) -> common::Error {
    turn::proto::RelayedAddress relayed;
    if (common::Error err = relayed.GetFrom(one)) return err;
    all.push_back(common::Addr::UDP(relayed.IP, relayed.Port));
    return {};
  });
  return all;
}

// The XOR-PEER-ADDRESS of a Data indication; empty for anything else.
common::Addr DataSenderOf(const std::optional<Bytes>& d) {
  stun::Message m;
  PeerAddress peer;
  if (!d || m.Write(*d) || peer.GetFrom(m)) return {};
  return common::Addr::UDP(peer.IP, peer.Port);
}

// The DATA of a Data indication, empty for anything else.
std::vector<uint8_t> DataOf(const std::optional<Bytes>& d) {
  stun::Message m;
  turn::proto::Data data;
  if (!d || m.Write(*d) || data.GetFrom(m)) return {};
  return {data.Value.begin(), data.Value.end()};
}

// Binds channel 0x4000 to `peer` (an echo peer) and sends `data` on it: the
// same data comes back on the same channel.
void ExpectChannelRoundTrip(TestClient& client, const PeerAddress& peer, const std::vector<uint8_t>& data) {
  ASSERT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4000), peer))), 0);
  client.SendChannelData(0x4000, data);
  auto back = client.Recv(5s);
  ASSERT_TRUE(back.has_value());
  turn::proto::ChannelData frame;
  ASSERT_FALSE(frame.Decode(*back));
  EXPECT_EQ(static_cast<uint16_t>(frame.Number), 0x4000);
  EXPECT_TRUE(std::ranges::equal(frame.Data, data));
}

class ProgramIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  }
  void TearDown() override {
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      server_.process->Wait(10s);
    }
  }
  RunningServer server_;
};

TEST_F(ProgramIpv6, DualStackOnLoopback) {
  server_ = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-public-ip6", "::1", "-users", "user=pass",
                                  "-allow-peers", "127.0.0.0/8,::1/128"});
  ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  const std::string port = std::to_string(server_.port);
  EXPECT_TRUE(server_.process->WaitForStderr("relay address ::1 (IPv6)")) << server_.process->Stderr();
  const std::string summary = server_.process->Stderr();
  EXPECT_NE(summary.find("listening: UDP 0.0.0.0:" + port + " "), std::string::npos) << summary;
  EXPECT_NE(summary.find("listening: UDP [::]:" + port + " "), std::string::npos) << summary;
  EXPECT_NE(summary.find("relay address 127.0.0.1 (IPv4)"), std::string::npos) << summary;

  // A browser over IPv6 asks for no family: an IPv4 relay, and its own
  // address told as IPv6.
  {
    TestClient browser(server_.port, "user", "pass", /*ipv6=*/true);
    auto answer = browser.Allocate();
    ASSERT_EQ(ErrorCodeOf(answer), 0);
    EXPECT_EQ(RelayedOf(answer).ip, common::IP::V4(127, 0, 0, 1));
    stun::XORMappedAddress mapped;
    ASSERT_FALSE(mapped.GetFrom(*answer));
    EXPECT_EQ(mapped.IP, kLoopback6);
  }

  // REQUESTED-ADDRESS-FAMILY IPv6: an IPv6 relay that carries data to an
  // IPv6 peer and back, by Send and Data indications and by ChannelData.
  EchoPeer peer(/*ipv6=*/true);
  TestClient client(server_.port, "user", "pass", /*ipv6=*/true);
  auto answer = AllocateFamily(client, AddressFamily::kIPv6);
  ASSERT_EQ(ErrorCodeOf(answer), 0);
  EXPECT_EQ(RelayedOf(answer).ip, kLoopback6);
  const PeerAddress attr(peer.Addr().ip, peer.Addr().port);
  ASSERT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodCreatePermission, attr))), 0);
  const std::vector<uint8_t> data{'v', '6'};
  client.SendIndication(peer.Addr(), data);
  EXPECT_EQ(DataOf(client.Recv(5s)), data);
  ExpectChannelRoundTrip(client, attr, data);

  // An IPv4 peer on an IPv6 relay: 443; the server's own IPv6 listening
  // port: 403.
  const PeerAddress v4Peer(common::IP::V4(127, 0, 0, 1), peer.Addr().port);
  EXPECT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodCreatePermission, v4Peer))), 443);
  const PeerAddress self(kLoopback6, server_.port);
  EXPECT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4001), self))), 403);
}

// One dual allocation joins a client that has only IPv6 to one that has
// only IPv4: the IPv6 client's allocation has an IPv4 relay beside its IPv6
// one, and the two clients reach each other's relays both ways.
TEST_F(ProgramIpv6, DualAllocationJoinsAnIpv6OnlyAndAnIpv4OnlyClient) {
  server_ = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-public-ip6", "::1", "-users", "user=pass",
                                  "-allow-peers", "127.0.0.0/8,::1/128"});
  ASSERT_NE(server_.process, nullptr) << "turn-server did not start";

  TestClient v6only(server_.port, "user", "pass", /*ipv6=*/true);
  auto dual = AllocateFamily<turn::proto::AdditionalAddressFamily>(v6only, AddressFamily::kIPv6);
  ASSERT_EQ(ErrorCodeOf(dual), 0) << server_.process->Stderr();
  const std::vector<common::Addr> relays = AllRelayedOf(dual);
  ASSERT_EQ(relays.size(), 2u);
  ASSERT_EQ(relays[0].ip, common::IP::V4(127, 0, 0, 1));
  EXPECT_EQ(relays[1].ip, kLoopback6);

  TestClient v4only(server_.port, "user", "pass");
  auto plain = v4only.Allocate();
  ASSERT_EQ(ErrorCodeOf(plain), 0);
  const common::Addr v4Relay = RelayedOf(plain);

  const PeerAddress toV4(v4Relay.ip, v4Relay.port), toDual(relays[0].ip, relays[0].port);
  ASSERT_EQ(ErrorCodeOf(v6only.Transact(v6only.Authed(stun::MethodCreatePermission, toV4))), 0);
  ASSERT_EQ(ErrorCodeOf(v4only.Transact(v4only.Authed(stun::MethodCreatePermission, toDual))), 0);

  const std::vector<uint8_t> hello{'f', 'r', 'o', 'm', ' ', 'v', '6'}, reply{'f', 'r', 'o', 'm', ' ', 'v', '4'};
  v6only.SendIndication(v4Relay, hello);
  auto atV4 = v4only.Recv(5s);
  EXPECT_EQ(DataOf(atV4), hello);
  EXPECT_EQ(DataSenderOf(atV4), relays[0]);
  v4only.SendIndication(relays[0], reply);
  auto atV6 = v6only.Recv(5s);
  EXPECT_EQ(DataOf(atV6), reply);
  EXPECT_EQ(DataSenderOf(atV6), v4Relay);
}

// -public-ip6 alone: nothing listens on IPv4, and a client that asks for no
// family gets an IPv6 relay.
TEST_F(ProgramIpv6, Ipv6OnlyListensAndRelaysOnIpv6) {
  const uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  server_.process = Process::Start(
      kBinary, {"-public-ip6", "::1", "-users", "user=pass", "-allow-peers", "::1/128", "-port", std::to_string(port)});
  ASSERT_NE(server_.process, nullptr);
  ASSERT_TRUE(server_.process->WaitForStderr("relay address ::1 (IPv6)")) << server_.process->Stderr();
  const std::string summary = server_.process->Stderr();
  EXPECT_NE(summary.find("listening: UDP [::]:" + std::to_string(port) + " "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("0.0.0.0"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("(IPv4)"), std::string::npos) << summary;

  TestClient client(port, "user", "pass", /*ipv6=*/true);
  auto answer = client.Allocate();
  ASSERT_EQ(ErrorCodeOf(answer), 0) << server_.process->Stderr();
  EXPECT_EQ(RelayedOf(answer).ip, kLoopback6);
  TestClient v4Asker(port, "user", "pass", /*ipv6=*/true);
  EXPECT_EQ(ErrorCodeOf(AllocateFamily(v4Asker, AddressFamily::kIPv4)), 440);
}

// TURN over TCP (false) and over TLS (true) from and to [::1].
class ProgramIpv6Streams : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { certs_ = testsupport::TestCerts::Make(::testing::TempDir()); }
  static void TearDownTestSuite() { certs_.Remove(); }

  void SetUp() override {
    if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    const bool tls = GetParam();
    if (tls && !certs_.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    // A taken TLS or metrics port ends the program: others are tried.
    for (int attempt = 0; attempt < 5 && !server_.process; ++attempt) {
      metricsPort_ = FreeTcpPort();
      std::vector<std::string> flags = {"-public-ip", "127.0.0.1", "-public-ip6", "::1", "-users", "user=pass",
                                        "-allow-peers", "::1/128", "-tcp", "-metrics-addr",
                                        "127.0.0.1:" + std::to_string(metricsPort_)};
      if (tls) {
        tlsPort_ = FreeTcpPort();
        flags.insert(flags.end(), {"-tls-port", std::to_string(tlsPort_), "-tls-cert", certs_.chainCert, "-tls-key",
                                   certs_.leafKey});
      }
      server_ = StartServer(kBinary, flags);
    }
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  }
  void TearDown() override {
    if (!server_.process) return;
    server_.process->Signal(SIGTERM);
    server_.process->Wait(10s);
    if (HasFailure()) std::cerr << server_.process->Stderr();
  }

  // One sample of the metrics endpoint; -1 when absent.
  double Metric(const std::string& series) {
    const testsupport::PromText p = testsupport::ParsePromText(Body(HttpGet(metricsPort_, "/metrics")));
    return p.samples.contains(series) ? p.Value(series) : -1;
  }

  static testsupport::TestCerts certs_;
  uint16_t tlsPort_ = 0;
  uint16_t metricsPort_ = 0;
  RunningServer server_;
};

testsupport::TestCerts ProgramIpv6Streams::certs_;

// An IPv6 relay asked for over the connection; the client's own address
// told as IPv6; Send out and a Data indication back from a UDP peer on ::1,
// naming it in an IPv6 XOR-PEER-ADDRESS; then a channel both ways. The
// metrics count the allocation and both ways' datagrams under family ipv6.
TEST_P(ProgramIpv6Streams, RelaysThroughAnIpv6Relay) {
  TcpClient conn(GetParam() ? tlsPort_ : server_.port, OverIPv6{});
  ASSERT_TRUE(conn.ok());
  if (GetParam()) {
    ASSERT_TRUE(conn.StartTLS(certs_.rootCert)) << "TLS handshake over [::1] failed";
  }
  TestClient client(conn, "user", "pass");

  auto answer = AllocateFamily(client, AddressFamily::kIPv6);
  ASSERT_EQ(ErrorCodeOf(answer), 0);
  EXPECT_EQ(RelayedOf(answer).ip, kLoopback6);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*answer));
  EXPECT_EQ(common::Addr::TCP(mapped.IP, mapped.Port), conn.LocalAddr());

  EchoPeer peer(/*ipv6=*/true);
  const PeerAddress attr(peer.Addr().ip, peer.Addr().port);
  ASSERT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodCreatePermission, attr))), 0);
  const std::vector<uint8_t> data{'o', 'v', 'e', 'r', ' ', 'v', '6'};
  client.SendIndication(peer.Addr(), data);
  auto indication = client.Recv(5s);
  ASSERT_TRUE(indication.has_value());
  stun::Message m;
  ASSERT_FALSE(m.Write(*indication));
  PeerAddress from;
  ASSERT_FALSE(from.GetFrom(m));
  EXPECT_EQ(common::Addr::UDP(from.IP, from.Port), peer.Addr());
  EXPECT_EQ(DataOf(indication), data);

  ExpectChannelRoundTrip(client, attr, data);

  const std::string transport = GetParam() ? "tls" : "tcp";
  EXPECT_EQ(Metric(fmt::format(R"(turn_allocations{{family="ipv6",transport="{}"}})", transport)), 1);
  EXPECT_EQ(Metric(fmt::format(R"(turn_allocations{{family="ipv4",transport="{}"}})", transport)), 0);
  // The relay loop counts a datagram just after the client may have it.
  for (const char* direction : {"client_to_peer", "peer_to_client"}) {
    const std::string series = fmt::format(
        R"(turn_relayed_datagrams_total{{direction="{}",family="ipv6",transport="{}"}})", direction, transport);
    EXPECT_TRUE(testsupport::Eventually([&] { return Metric(series) == 2; })) << series << " " << Metric(series);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ProgramIpv6Streams, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "TLS" : "TCP"); });

// Malformed -public-ip6: status 2 naming it; neither public address: 1.
TEST(ProgramIpv6Flags, RefusedAddresses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;
  };
  const Case cases[] = {
      {{"-public-ip6", "192.0.2.10"}, 2, "invalid -public-ip6 \"192.0.2.10\": an IPv4 address"},
      {{"-public-ip6", "::ffff:127.0.0.1"}, 2, "invalid -public-ip6 \"::ffff:127.0.0.1\": an IPv4-mapped address"},
      {{"-public-ip6", "nope"}, 2, "invalid -public-ip6 \"nope\": not an IP address"},
      {{}, 1, "'public-ip' is required"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-users", "a=b"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunToEnd(kBinary, args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace integration
