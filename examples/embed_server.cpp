// Embedding the TURN server in a program of your own: your user lookup, your
// peer policy, metrics, and the server on sockets you opened. A client then
// relays through it to one peer the policy allows and fails to reach one it
// denies.
//
// Runs in about a second on 127.0.0.1 with ports the system chooses, and
// exits 0 when every step behaved as the comments say (1 otherwise).
#include "example_client.h"

#include "common/ip_prefix.h"
#include "common/runtime.h"
#include "metrics/metrics.h"
#include "net/host_udp_conn.h"
#include "turn/allocation/peer_policy.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "vnet/net.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using common::Addr;

int failures = 0;

void Check(bool ok, std::string_view what) {
  fmt::print("{} {}\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

// Your user store. The server asks it for a user's long-term key on every
// authenticated request, from several threads at once; here a fixed map of
// keys (never the passwords themselves), and a count of the lookups.
class Users {
 public:
  Users(std::string realm, const std::map<std::string, std::string>& passwords) : realm_(std::move(realm)) {
    for (const auto& [name, password] : passwords) keys_[name] = turn::GenerateAuthKey(name, realm_, password);
  }

  turn::AuthHandler Handler() {
    return [this](std::string_view user, std::string_view /*realm*/,
                  const Addr& /*src*/) -> std::optional<std::vector<uint8_t>> {
      ++lookups;
      auto it = keys_.find(std::string(user));
      if (it == keys_.end()) return std::nullopt;
      return it->second;
    };
  }

  std::atomic<int> lookups{0};

 private:
  std::string realm_;
  std::map<std::string, std::vector<uint8_t>> keys_;
};

std::shared_ptr<common::PacketConn> LoopbackSocket(std::string_view ip) {
  auto conn = net::HostUDPConn::Listen("udp4", fmt::format("{}:0", ip));
  if (!conn) {
    fmt::print("FAIL open a socket on {}: {}\n", ip, conn.error());
    std::exit(1);
  }
  return *conn;
}

}  // namespace

int main() {
  // The policy: the default deny list (this host, private networks, cloud
  // metadata, multicast ...), with loopback opened again for this demo, except
  // 127.0.0.2. An explicit deny wins over an allow.
  auto policy = std::make_shared<turn::allocation::PeerPolicy>(turn::allocation::PeerPolicy::WithDefaultDenyList());
  policy->Allow(std::vector{*common::IPPrefix::Parse("127.0.0.0/8")});
  policy->Deny(std::vector{*common::IPPrefix::Parse("127.0.0.2/32")});

  Users users("example.org", {{"alice", "wonderland"}});

  // The server's socket is yours to open: here a host UDP socket on loopback.
  auto listening = LoopbackSocket("127.0.0.1");
  auto relays = std::make_shared<turn::RelayAddressGeneratorStatic>();
  relays->RelayAddress = common::IP::V4(127, 0, 0, 1);  // the address clients are told
  relays->Address = "127.0.0.1";                        // where relay sockets bind
  relays->Net = vnet::NewNet();

  // Metrics are off unless the configuration carries a Metrics object; serve
  // it with metrics::HTTPServer::Listen, or read it yourself as below.
  auto counts = std::make_shared<metrics::Metrics>(metrics::Options{.version = "example"});

  turn::ServerConfig config;
  config.Realm = "example.org";
  config.AuthHandler = users.Handler();
  config.PacketConnConfigs.push_back({listening, relays});
  config.PeerPolicy = policy;  // null: relay to any peer
  config.Metrics = counts;
  auto server = turn::NewServer(std::move(config));
  if (!server) {
    fmt::print("FAIL start the server: {}\n", server.error());
    return 1;
  }
  fmt::print("     serving TURN on {}\n", listening->LocalAddr());

  // Two peers: one the policy allows, one it denies.
  auto allowedPeer = LoopbackSocket("127.0.0.1");
  auto deniedPeer = LoopbackSocket("127.0.0.2");

  example::PacketConnTransport aliceSocket(LoopbackSocket("127.0.0.1"), listening->LocalAddr());
  turn::client::Client alice(aliceSocket, turn::client::Credentials("alice", "wonderland"));
  auto relayed = example::Allocate(alice);
  Check(relayed.has_value(), "alice allocates with her password");
  if (!relayed) return 1;
  Check(users.lookups > 0, "the server asked our user store for alice's key");

  Check(!example::CreatePermission(alice, allowedPeer->LocalAddr()),
        fmt::format("alice permits {}", allowedPeer->LocalAddr()));
  common::Error refused = example::CreatePermission(alice, deniedPeer->LocalAddr());
  Check(refused && fmt::format("{}", refused).find("error 403") != std::string::npos,
        fmt::format("a permission for {} is refused with 403 (Forbidden)", deniedPeer->LocalAddr()));

  // To the allowed peer and back.
  Check(!alice.SendIndication(allowedPeer->LocalAddr(), example::Bytes("ping")), "alice sends to the allowed peer");
  Check(example::ReceiveText(*allowedPeer, 1s) == "ping", "the allowed peer receives it");
  (void)allowedPeer->WriteTo(example::Bytes("pong"), *relayed);
  auto back = example::ReceiveData(alice);
  Check(back && back->second == "pong", "the allowed peer's answer reaches alice");

  // The denied peer gets nothing (a Send indication to it is dropped), and
  // nothing it sends to the relay address reaches alice.
  (void)alice.SendIndication(deniedPeer->LocalAddr(), example::Bytes("ping"));
  Check(example::ReceiveText(*deniedPeer, 300ms).empty(), "the denied peer receives nothing");
  (void)deniedPeer->WriteTo(example::Bytes("let me in"), *relayed);
  Check(!example::ReceiveData(alice, 300ms), "nothing from the denied peer reaches alice");

  Check(!example::Deallocate(alice), "alice ends the allocation");

  std::string text;
  counts->WriteExposition(text);
  fmt::print("     from the metrics:\n");
  for (std::string_view line :
       {"turn_relayed_datagrams_total{direction=\"client_to_peer\",family=\"ipv4\",transport=\"udp\"} 1\n",
        "turn_relayed_datagrams_total{direction=\"peer_to_client\",family=\"ipv4\",transport=\"udp\"} 1\n",
        "turn_dropped_datagrams_total{reason=\"denied_peer\"} 2\n",
        "turn_allocations{family=\"ipv4\",transport=\"udp\"} 0\n"}) {
    Check(text.find(line) != std::string::npos, fmt::format("{}", line.substr(0, line.size() - 1)));
  }

  (void)(*server)->Close();
  common::StopRuntime();
  fmt::print("{}\n", failures == 0 ? "all steps behaved as expected" : "some steps failed");
  return failures == 0 ? 0 : 1;
}
