// The peer policy check that every relayed packet pays: the default deny
// list with one opened and one explicitly denied range and two listening
// addresses, as the program configures it.
#include "turn/allocation/live_relay_ports.h"
#include "turn/allocation/peer_policy.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using turn::allocation::PeerPolicy;

PeerPolicy programPolicy() {
  PeerPolicy p = PeerPolicy::WithDefaultDenyList();
  p.Allow(*common::ParseIPPrefixList("10.0.0.0/8"));
  p.Deny(*common::ParseIPPrefixList("10.1.0.0/16,2001:db8::/32"));
  const common::IP own[] = {*common::IP::Parse("192.0.2.10"), *common::IP::Parse("203.0.113.5")};
  p.DenyListeningAddress(*common::Addr::Parse(common::Network::kUDP, "0.0.0.0:3478"), own);
  p.DenyListeningAddress(*common::Addr::Parse(common::Network::kTCP, "0.0.0.0:5349"), own);
  return p;
}

void run(benchmark::State& state, const char* peer) {
  const PeerPolicy p = programPolicy();
  // One relay socket open, at the port of the own-relay case.
  auto live = std::make_unique<turn::allocation::LiveRelayPorts>();
  live->Add(*common::Addr::Parse(common::Network::kUDP, "203.0.113.5:50000"));
  const common::Addr addr = *common::Addr::Parse(common::Network::kUDP, peer);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Allows(addr, live.get()));
  }
}

// The usual case: a public IPv4 peer outside every range.
void BM_PeerPolicyPublicV4(benchmark::State& state) { run(state, "8.8.8.8:40000"); }
// Another allocation of this server: own IP at an open relay port.
void BM_PeerPolicyOwnRelay(benchmark::State& state) { run(state, "203.0.113.5:50000"); }
// An IPv4-mapped IPv6 peer in an opened range.
void BM_PeerPolicyMappedOpened(benchmark::State& state) { run(state, "[::ffff:10.2.0.1]:40000"); }
void BM_PeerPolicyPublicV6(benchmark::State& state) { run(state, "[2001:4860:4860::8888]:40000"); }

BENCHMARK(BM_PeerPolicyPublicV4);
BENCHMARK(BM_PeerPolicyOwnRelay);
BENCHMARK(BM_PeerPolicyMappedOpened);
BENCHMARK(BM_PeerPolicyPublicV6);

}  // namespace

BENCHMARK_MAIN();
