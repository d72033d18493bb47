#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace metrics {

namespace detail {

namespace {

// Rows handed to threads, and rows given back by threads that ended. Never
// destroyed: threads may end after static destructors have run.
struct RowPool {
  std::mutex mu;
  int32_t next = 1;
  std::vector<int32_t> free;
};

RowPool& Pool() {
  static auto* pool = new RowPool();
  return *pool;
}

// Gives the thread's row back when the thread ends. The pool's mutex orders
// the old owner's last store before the next owner's first load.
struct RowRelease {
  int32_t row = 0;
  ~RowRelease() {
    if (row <= 0) return;
    RowPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    pool.free.push_back(row);
    // Counting from later thread-exit code goes to the shared row.
    tlsRow = 0;
  }
};

thread_local RowRelease rowRelease;

}  // namespace

size_t RowCount() {
  // A row per thread for the io pool (one or more per core) and the
  // program's other threads, with room to spare; more threads share row 0.
  static const size_t n = std::clamp<size_t>(4 * std::thread::hardware_concurrency() + 16, 64, 4096);
  return n;
}

int32_t AcquireRow() {
  RowPool& pool = Pool();
  int32_t row = 0;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      row = pool.free.back();
      pool.free.pop_back();
    } else if (static_cast<size_t>(pool.next) < RowCount()) {
      row = pool.next++;
    }
  }
  rowRelease.row = row;
  tlsRow = row;
  return row;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::array<std::string_view, kTransports> kTransportNames{"udp", "tcp", "tls"};
constexpr std::array<std::string_view, kStreams> kStreamNames{"tcp", "tls"};
constexpr std::array<std::string_view, kRefusals> kRefusalNames{"cap", "per_ip", "unframed"};
constexpr std::array<std::string_view, kDirections> kDirectionNames{"client_to_peer", "peer_to_client"};
constexpr std::array<std::string_view, kMethods> kMethodNames{"binding",           "allocate",     "refresh",
                                                              "create_permission", "channel_bind", "other"};
constexpr std::array<std::string_view, kAuthFailures> kAuthFailureNames{
    "missing_attribute", "stale_nonce", "unknown_user", "expired_credentials", "bad_integrity", "wrong_user"};
constexpr std::array<std::string_view, kDrops> kDropNames{"malformed",   "no_allocation", "no_permission",
                                                          "denied_peer", "oversized",     "queue_full"};

std::string_view ResultName(size_t index, std::array<char, 8>& scratch) {
  if (index == 0) return "success";
  if (index == kResults - 1) return "other";
  auto end = fmt::format_to(scratch.data(), "{}", kErrorCodes[index - 1]);
  return std::string_view(scratch.data(), static_cast<size_t>(end - scratch.data()));
}

// Label values are written between double quotes: backslash, double quote
// and line feed are escaped, as the text format requires.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // Our help texts are constants without backslashes or line feeds, which
  // would need escaping.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A family with one label: one sample per label value, cells in order.
void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  std::string_view label, std::span<const std::string_view> values, bool gauge,
                  const auto& sum, size_t first) {
  AppendHeader(out, name, type, help);
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t v = sum(first + i);
    if (gauge) {
      fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i], static_cast<int64_t>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i], v);
    }
  }
}

void AppendScalar(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  int64_t value) {
  AppendHeader(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

Options WithStartTime(Options o) {
  if (o.startTime == std::chrono::system_clock::time_point{}) o.startTime = std::chrono::system_clock::now();
  return o;
}

}  // namespace

Metrics::Metrics(Options options) : options_(WithStartTime(std::move(options))), rows_(new Row[RowCount()]) {}

Metrics::~Metrics() = default;

uint64_t Metrics::Sum(size_t cell) const {
  uint64_t total = 0;
  for (size_t r = 0, n = RowCount(); r < n; ++r) total += rows_[r].cells[cell].load(std::memory_order_relaxed);
  return total;
}

void Metrics::WriteExposition(std::string& out) const {
  auto sum = [this](size_t cell) { return Sum(cell); };

  AppendFamily(out, "turn_allocations", "gauge", "Allocations open now, by transport between client and server.",
               "transport", kTransportNames, true, sum, kAllocationsNow);
  AppendFamily(out, "turn_allocations_created_total", "counter", "Allocations made since the start, by transport.",
               "transport", kTransportNames, false, sum, kAllocationsCreated);
  AppendScalar(out, "turn_permissions", "gauge", "Permissions installed now, over all allocations.",
               static_cast<int64_t>(Sum(kPermissionsNow)));
  AppendScalar(out, "turn_channel_bindings", "gauge", "Channel bindings installed now, over all allocations.",
               static_cast<int64_t>(Sum(kChannelBindingsNow)));
  AppendFamily(out, "turn_relayed_datagrams_total", "counter", "Datagrams relayed, by direction.", "direction",
               kDirectionNames, false, sum, kRelayedDatagrams);
  AppendFamily(out, "turn_relayed_bytes_total", "counter",
               "Application data relayed in bytes (without STUN or ChannelData headers), by direction.", "direction",
               kDirectionNames, false, sum, kRelayedBytes);

  AppendHeader(out, "turn_requests_total", "counter",
               "Requests answered, by method and result (success or the error code).");
  std::array<char, 8> scratch;
  for (size_t m = 0; m < kMethods; ++m) {
    for (size_t r = 0; r < kResults; ++r) {
      fmt::format_to(std::back_inserter(out), "turn_requests_total{{method=\"{}\",result=\"{}\"}} {}\n",
                     kMethodNames[m], ResultName(r, scratch), Sum(kRequests + m * kResults + r));
    }
  }

  AppendFamily(out, "turn_auth_failures_total", "counter", "Requests that failed authentication, by reason.",
               "reason", kAuthFailureNames, false, sum, kAuthFailuresCells);
  AppendFamily(out, "turn_dropped_datagrams_total", "counter", "Datagrams and frames dropped unanswered, by reason.",
               "reason", kDropNames, false, sum, kDropped);
  AppendFamily(out, "turn_connections", "gauge", "TURN connections over TCP or TLS open now.", "transport",
               kStreamNames, true, sum, kConnectionsNow);
  AppendHeader(out, "turn_connections_refused_total", "counter",
               "TURN connections over TCP or TLS closed at once after their accept, by transport and reason (the "
               "connection cap, the share of one source, the budget of connections without a first frame).");
  for (size_t t = 0; t < kStreams; ++t) {
    for (size_t r = 0; r < kRefusals; ++r) {
      fmt::format_to(std::back_inserter(out), "turn_connections_refused_total{{transport=\"{}\",reason=\"{}\"}} {}\n",
                     kStreamNames[t], kRefusalNames[r], Sum(kConnectionsRefused + t * kRefusals + r));
    }
  }
  const uint64_t elsewhere = options_.traceLinesDropped ? options_.traceLinesDropped() : 0;
  AppendScalar(out, "turn_trace_lines_dropped_total", "counter",
               "Trace lines dropped because the output did not keep up.",
               static_cast<int64_t>(Sum(kTraceLinesDropped) + elsewhere));

  AppendHeader(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.startTime.time_since_epoch()).count();
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.3f}\n", static_cast<double>(ms) / 1000);

  AppendHeader(out, "turn_build_info", "gauge", "Always 1; the labels name the build.");
  out += "turn_build_info{version=\"";
  AppendLabelValue(out, options_.version);
  out += "\",revision=\"";
  AppendLabelValue(out, options_.revision);
  out += "\"} 1\n";
}

}  // namespace metrics
