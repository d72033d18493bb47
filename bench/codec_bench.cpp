// Microbenchmarks of the STUN/TURN codec hot paths. Every benchmark reports
// "allocs/iter": heap allocations per iteration, counted by the global
// operator new of this binary and by OpenSSL's allocator hooks.
#include "stun/hmac/hmac.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {
// Shared by the operator new replacements and the OpenSSL hooks. Relaxed order is enough because
// it is only a tally and guards no other data.
std::atomic<uint64_t> allocations{0};
}  // namespace

// The replacements below pair malloc with free; GCC cannot see that through
// inlining and reports a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms count too, but hand a null from malloc back to the caller instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
// Frees are not counted; these forms exist because memory that came from malloc above has to go
// back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Counts allocations between construction and Report.
class AllocCounter {
 public:
  // Takes the starting value of the global tally. Construct it right before the timed loop, after
  // all setup, or the setup's allocations are charged to the benchmark.
  AllocCounter() : start_(allocations.load(std::memory_order_relaxed)) {}
  void Report(benchmark::State& state) {
    // Read before touching state.counters, since inserting a counter can allocate. kAvgIterations
    // then divides the difference: 2000 allocations over 1000 iterations show as 2.
    const auto n = allocations.load(std::memory_order_relaxed) - start_;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Hashes "name:realm:password", so the name and realm must match those in signedAllocate. Computed
// on first use, which keeps this hashing from running before main installs the OpenSSL hooks.
const std::array<uint8_t, 16>& key() {
  static const auto k = stun::hmac::MD5(bytes("user:example.org:secret password"));
  return k;
}

// A long-term authenticated Allocate request as clients send it.
const std::vector<uint8_t>& signedAllocate() {
  // Built once and shared by the benchmarks. Order matters: MESSAGE-INTEGRITY signs what precedes
  // it, and FINGERPRINT has to be the last attribute.
  static const std::vector<uint8_t> raw = [] {
    stun::Message m;
    const auto err = m.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                             turn::proto::RequestedTransport(turn::proto::ProtoUDP), turn::proto::Lifetime(600s),
                             stun::Username("user"), stun::Realm("example.org"),
                             stun::Nonce("d3f5a6b7c8e9d0a1b2c3d4e5f6a7b8c9"), stun::MessageIntegrity(key()),
                             stun::Fingerprint);
    if (err) std::abort();
    return m.Raw;
  }();
  return raw;
}

void BM_DecodeSignedAllocate(benchmark::State& state) {
  const auto& raw = signedAllocate();
  stun::Message m;
  // A first decode outside the count lets m grow its storage, so the loop measures decoding into a
  // reused message. It also stops the run if the request does not decode.
  if (m.Write(raw)) std::abort();
  AllocCounter allocs;
  for (auto _ : state) {
    common::Error err = m.Write(raw);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeSignedAllocate);

void BM_CheckIntegrity(benchmark::State& state) {
  stun::Message m;
  if (m.Write(signedAllocate())) std::abort();
  // Made once outside the loop, so only the check is timed, not the copying of the key.
  const stun::MessageIntegrity mi(key());
  // An error converts to true, so this aborts unless the signature verifies; otherwise the loop
  // would time the failure path.
  if (mi.Check(m)) std::abort();
  AllocCounter allocs;
  for (auto _ : state) {
    common::Error err = mi.Check(m);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_CheckIntegrity);

// The bytes that Check digests: the request up to its MESSAGE-INTEGRITY.
void BM_ReferenceHMACRequest(benchmark::State& state) {
  stun::Message m;
  if (m.Write(signedAllocate())) std::abort();
  const auto* mi = m.Attributes.Get(stun::AttrMessageIntegrity);
  // Value points into Raw just past the attribute's 4-byte header, so stepping back 4 gives the
  // length of what comes before it. Here the header takes 20 bytes and the five attributes 8 + 8 +
  // 8 + 16 + 36, so n is 96.
  const size_t n = static_cast<size_t>(mi->Value.data() - m.Raw.data()) - 4;
  AllocCounter allocs;
  for (auto _ : state) {
    // A SHA-1 digest is 20 bytes long.
    uint8_t out[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key().data(), static_cast<int>(key().size()), m.Raw.data(), n, out, &len);
    benchmark::DoNotOptimize(out);
  }
  allocs.Report(state);
}
BENCHMARK(BM_ReferenceHMACRequest);

// Inputs shared by the response benchmarks, so the signed, unsigned and reference runs work on the
// same request and attributes.
struct AllocateAnswer {
  stun::Message request;
  turn::proto::RelayedAddress relayed{common::IP::V4(203, 0, 113, 7), 49152};
  turn::proto::Lifetime lifetime{600s};
  stun::XORMappedAddress mapped{common::IP::V4(198, 51, 100, 20), 50000};
  AllocateAnswer() {
    if (request.Write(signedAllocate())) std::abort();
  }
};

void BM_BuildSignedAllocateResponse(benchmark::State& state) {
  AllocateAnswer a;
  stun::Message resp;
  const auto type = stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse);
  AllocCounter allocs;
  for (auto _ : state) {
    // resp is reused, but its first build falls inside the count, so any growth of its buffer is
    // averaged over the iterations. The MessageIntegrity object is made anew each time and is part
    // of the measured cost.
    common::Error err = resp.Build(a.request, type, a.relayed, a.lifetime, a.mapped, stun::MessageIntegrity(key()));
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_BuildSignedAllocateResponse);

// The same response without the signature: the difference to the signed
// build is the cost of signing.
void BM_BuildUnsignedAllocateResponse(benchmark::State& state) {
  AllocateAnswer a;
  stun::Message resp;
  const auto type = stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse);
  AllocCounter allocs;
  for (auto _ : state) {
    common::Error err = resp.Build(a.request, type, a.relayed, a.lifetime, a.mapped);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_BuildUnsignedAllocateResponse);

// The bytes that signing digests: the response up to its MESSAGE-INTEGRITY.
void BM_ReferenceHMACResponse(benchmark::State& state) {
  AllocateAnswer a;
  stun::Message resp;
  if (resp.Build(a.request, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse), a.relayed, a.lifetime,
                 a.mapped)) {
    std::abort();
  }
  AllocCounter allocs;
  for (auto _ : state) {
    uint8_t out[20];
    unsigned int len = 0;
    // No integrity attribute was added, so the whole message is the input: 20 bytes of header plus
    // 12 + 8 + 12 of attributes, 52 in all.
    HMAC(EVP_sha1(), key().data(), static_cast<int>(key().size()), resp.Raw.data(), resp.Raw.size(), out, &len);
    benchmark::DoNotOptimize(out);
  }
  allocs.Report(state);
}
BENCHMARK(BM_ReferenceHMACResponse);

void BM_ChannelDataEncode(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  turn::proto::ChannelData cd;
  cd.Number = 0x4001;
  cd.Data = payload;
  // Encoding once before the count lets Raw reach its full size, so the loop shows the cost of
  // reusing the buffer.
  cd.Encode();
  AllocCounter allocs;
  for (auto _ : state) {
    cd.Data = payload;
    cd.Encode();
    benchmark::DoNotOptimize(cd.Raw.data());
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
// Each Arg registers a separate run and arrives as state.range(0), the payload size in bytes.
BENCHMARK(BM_ChannelDataEncode)->Arg(100)->Arg(1200);

void BM_ChannelDataDecode(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  turn::proto::ChannelData enc;
  enc.Number = 0x4001;
  enc.Data = payload;
  enc.Encode();
  // Decoding reads from its own copy of the encoded frame, made before counting starts.
  const std::vector<uint8_t> frame = enc.Raw;
  turn::proto::ChannelData cd;
  AllocCounter allocs;
  for (auto _ : state) {
    // The type test is timed together with the decode, and both results are kept alive so that the
    // compiler cannot drop the work.
    bool is = turn::proto::IsChannelData(frame);
    common::Error err = cd.Decode(frame);
    benchmark::DoNotOptimize(is);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_ChannelDataDecode)->Arg(100)->Arg(1200);

// OpenSSL also passes the source file and line of the call, which are ignored here.
void* countingMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Each call counts as one allocation, even when realloc can extend the block in place.
void* countingRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plainFree(void* p, const char*, int) { std::free(p); }

}  // namespace

int main(int argc, char** argv) {
  // Must come before OpenSSL allocates anything.
  if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) != 1) {
    // Not fatal: the benchmarks still run, but allocs/iter then leaves out what OpenSSL allocates
    // through its own allocator.
    std::fputs("cannot hook OpenSSL's allocator\n", stderr);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and ends
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
