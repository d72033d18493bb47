// Two hosts behind symmetric NATs cannot reach each other directly; through a
// TURN server they can. Everything runs in this process, on the library's
// virtual network: routers, NATs and hosts are objects, datagrams are chunks
// passed between them, and no packet touches the machine's network. The
// same server code that serves real sockets serves the virtual ones.
//
//                          wan 1.2.3.0/24
//        ┌────────────────────┼─────────────────────┐
//   TURN server          nat-a 1.2.3.101        nat-b 1.2.3.102
//   1.2.3.4:3478         (symmetric)            (symmetric)
//                             │                      │
//                      lan-a 10.1.0.0/24       lan-b 10.2.0.0/24
//                           alice                   bob
//
// Runs in well under a second and exits 0 when every step behaved as the
// comments say (1 otherwise), so it doubles as a test.
#include "example_client.h"

#include "common/runtime.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "vnet/nat.h"
#include "vnet/net.h"
#include "vnet/router.h"

#include <fmt/format.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;

int failures = 0;

// Prints one step and whether it behaved as expected.
void Check(bool ok, std::string_view what) {
  fmt::print("{} {}\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

// The strictest NAT of RFC 4787: a new mapping (outside port) for every
// destination, and only the destination of a mapping may answer through it.
// This is what defeats direct connections, and what TURN exists for.
vnet::NATType Symmetric() {
  return vnet::NATType{.Mode = vnet::NATModeNAPT,
                       .MappingBehavior = vnet::AddressAndPortDependent,
                       .FilteringBehavior = vnet::AddressAndPortDependent};
}

// A socket of the virtual network, on any port of the host.
std::shared_ptr<common::PacketConn> Socket(const std::shared_ptr<vnet::Net>& host) {
  auto conn = host->ListenPacket("udp4", "0.0.0.0:0");
  if (!conn) {
    fmt::print("FAIL open socket: {}\n", conn.error());
    std::exit(1);
  }
  return *conn;
}

}  // namespace

int main() {
  // --- The network: a WAN router with the TURN server on it, and two LAN
  // routers, each a NAT with one outside address on the WAN.
  auto wan = vnet::NewRouter({.Name = "wan", .CIDR = "1.2.3.0/24"});
  auto lanA = vnet::NewRouter({.Name = "nat-a", .CIDR = "10.1.0.0/24", .StaticIP = "1.2.3.101", .NATType = Symmetric()});
  auto lanB = vnet::NewRouter({.Name = "nat-b", .CIDR = "10.2.0.0/24", .StaticIP = "1.2.3.102", .NATType = Symmetric()});
  if (!wan || !lanA || !lanB) return 1;

  // Hosts are network facades over a virtual stack. The server's host has a
  // fixed public address; alice and bob get 10.x addresses from their LANs.
  auto serverHost = vnet::NewNet(vnet::NetConfig{.StaticIP = "1.2.3.4"});
  auto alice = vnet::NewNet(vnet::NetConfig{});
  auto bob = vnet::NewNet(vnet::NetConfig{});
  Check(!(*wan)->AddNet(serverHost) && !(*wan)->AddRouter(*lanA) && !(*wan)->AddRouter(*lanB) &&
            !(*lanA)->AddNet(alice) && !(*lanB)->AddNet(bob),
        "wire hosts and routers together");
  Check(!(*wan)->Start(), "start the routers (the WAN starts the LANs below it)");

  // --- The TURN server, exactly as on real sockets: a listening socket and a
  // relay address generator, both from the server host's network facade.
  auto listening = serverHost->ListenPacket("udp4", "1.2.3.4:3478");
  if (!listening) return 1;
  auto relays = std::make_shared<turn::RelayAddressGeneratorStatic>();
  relays->RelayAddress = IP::V4(1, 2, 3, 4);  // what clients are told
  relays->Address = "0.0.0.0";                // where relay sockets bind
  relays->Net = serverHost;                   // relay sockets come from the virtual stack

  const auto aliceKey = turn::GenerateAuthKey("alice", "example.org", "secret");
  turn::ServerConfig config;
  config.Realm = "example.org";
  config.AuthHandler = [aliceKey](std::string_view user, std::string_view, const Addr&) {
    return user == "alice" ? std::optional(aliceKey) : std::nullopt;
  };
  config.PacketConnConfigs.push_back({*listening, relays});
  auto server = turn::NewServer(std::move(config));
  if (!server) {
    fmt::print("FAIL start the server: {}\n", server.error());
    return 1;
  }
  const Addr serverAddr = Addr::UDP(IP::V4(1, 2, 3, 4), 3478);

  // --- Both ask the server who they are (STUN Binding): each sees its NAT's
  // outside address, never its own 10.x address.
  auto aliceSocket = Socket(alice);
  auto bobSocket = Socket(bob);
  example::PacketConnTransport aliceToServer(aliceSocket, serverAddr), bobToServer(bobSocket, serverAddr);
  turn::client::Client aliceClient(aliceToServer, turn::client::Credentials("alice", "secret"));
  turn::client::Client bobClient(bobToServer, turn::client::Credentials("bob", ""));
  auto aliceOutside = example::Reflexive(aliceClient);
  auto bobOutside = example::Reflexive(bobClient);
  if (!aliceOutside || !bobOutside) return 1;
  fmt::print("     alice is seen as {}, bob as {}\n", *aliceOutside, *bobOutside);
  Check(aliceOutside->ip == IP::V4(1, 2, 3, 101) && bobOutside->ip == IP::V4(1, 2, 3, 102),
        "each host is seen at its NAT's outside address");

  // --- Direct: each sends to the other's outside address. A symmetric NAT
  // made those mappings for the server only, so both datagrams are dropped.
  (void)aliceSocket->WriteTo(example::Bytes("hi bob"), *bobOutside);
  (void)bobSocket->WriteTo(example::Bytes("hi alice"), *aliceOutside);
  Check(example::ReceiveText(*bobSocket, 300ms).empty() && example::ReceiveText(*aliceSocket, 300ms).empty(),
        "direct datagrams between the two NATs are dropped");

  // --- Relayed: alice gets a relayed address on the server and permits bob's
  // NAT (a permission covers an IP, so any outside port bob's NAT picks).
  auto relayed = example::Allocate(aliceClient);
  Check(relayed.has_value(), "alice allocates a relayed address");
  if (!relayed) return 1;
  fmt::print("     alice's relayed address is {}\n", *relayed);
  Check(!example::CreatePermission(aliceClient, Addr::UDP(bobOutside->ip, 0)), "alice permits bob's NAT");

  // Bob (who learned the relayed address from alice out of band, as in a
  // call's signalling) sends to it; alice receives it as a Data indication.
  (void)bobSocket->WriteTo(example::Bytes("hello through the relay"), *relayed);
  auto got = example::ReceiveData(aliceClient);
  Check(got && got->second == "hello through the relay", "bob reaches alice through the relay");
  if (!got) return 1;

  // Alice answers to the address the relay saw bob at. Bob's NAT lets it in:
  // it comes from the relayed address bob himself sent to.
  Check(!aliceClient.SendIndication(got->first, example::Bytes("hello bob")), "alice sends through the relay");
  Check(example::ReceiveText(*bobSocket, 1s) == "hello bob", "alice reaches bob through the relay");

  Check(!example::Deallocate(aliceClient), "alice ends the allocation");
  (void)(*server)->Close();
  (void)(*wan)->Stop();
  common::StopRuntime();

  fmt::print("{}\n", failures == 0 ? "all steps behaved as expected" : "some steps failed");
  return failures == 0 ? 0 : 1;
}
