// What counting costs on the relay path: one relayed datagram (two cells)
// with the per-thread rows, against one shared atomic counter pair that all
// threads add to, on one and on two threads.
#include "metrics/metrics.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace {

metrics::Metrics& TheMetrics() {
  static auto* m = new metrics::Metrics();
  return *m;
}

void BM_RelayedPerThreadRows(benchmark::State& state) {
  metrics::Metrics& m = TheMetrics();
  for (auto _ : state) {
    m.Relayed(metrics::Transport::kUDP, metrics::Family::kIPv4, metrics::Direction::kClientToPeer, 1200);
  }
}
BENCHMARK(BM_RelayedPerThreadRows)->Threads(1)->Threads(2);

// The alternative the rows avoid: every thread adds to the same cache line.
struct Shared {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
};
Shared shared;

void BM_RelayedSharedAtomics(benchmark::State& state) {
  for (auto _ : state) {
    shared.datagrams.fetch_add(1, std::memory_order_relaxed);
    shared.bytes.fetch_add(1200, std::memory_order_relaxed);
  }
}
BENCHMARK(BM_RelayedSharedAtomics)->Threads(1)->Threads(2);

// Metrics off: the server tests a null pointer.
void BM_RelayedMetricsOff(benchmark::State& state) {
  metrics::Metrics* volatile off = nullptr;
  for (auto _ : state) {
    if (metrics::Metrics* m = off) {
      m->Relayed(metrics::Transport::kUDP, metrics::Family::kIPv4, metrics::Direction::kClientToPeer, 1200);
    }
  }
}
BENCHMARK(BM_RelayedMetricsOff);

void BM_Scrape(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    text.clear();
    TheMetrics().WriteExposition(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
