/*
 * Hands out per-thread rows of counters and, at a scrape, adds the rows up and writes them as
 * Prometheus text. AcquireRow gives a thread its row index and RowRelease takes it back when the
 * thread ends, leaving the cells as they are, so the counts of ended threads stay in the sums.
 * WriteExposition calls Sum for each counter cell, adds flags and times kept in single atomics,
 * then reads the process values from the system. Labels are found by index alone, so the name
 * tables must keep the order of the enums and cells.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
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
  // Starts at 1 because row 0 is the shared one and must never be handed out as a thread's own.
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
    // Row 0 must stay out of the free list: AcquireRow would hand it to one thread as its own
    // while others still count in it.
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

// The static fixes the count at the first call, so the array made by the Metrics constructor, the
// bound in AcquireRow and the loop in Sum agree. With 8 hardware threads 4 * 8 + 16 = 48 is raised
// to 64, with 32 it is 144; an unknown count, reported as 0, also gives 64.
size_t RowCount() {
  // A row per thread for the io pool (one or more per core) and the
  // program's other threads, with room to spare; more threads share row 0.
  static const size_t n = std::clamp<size_t>(4 * std::thread::hardware_concurrency() + 16, 64, 4096);
  return n;
}

// Prefers a returned row over a new one, so the number of rows in use follows the threads alive at
// once and not the threads ever started. With 64 rows, 63 threads get rows 1 to 63 and the next
// one gets 0, which it keeps even if a row comes free later, unless it calls this again.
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
  // Recorded for the thread's end: rowRelease's destructor is what brings the row back to the
  // pool.
  rowRelease.row = row;
  tlsRow = row;
  return row;
}

}  // namespace detail

using namespace detail;

namespace {

// These tables are indexed by enum value or cell offset. One name too many doesn't compile, but
// one too few does and leaves an empty label, so a new enum value needs its name here at the same
// position.
constexpr std::array<std::string_view, kTransports> kTransportNames{"udp", "tcp", "tls"};
constexpr std::array<std::string_view, kFamilies> kFamilyNames{"ipv4", "ipv6"};
constexpr std::array<std::string_view, kStreams> kStreamNames{"tcp", "tls"};
constexpr std::array<std::string_view, kRefusals> kRefusalNames{"cap", "per_ip", "unframed"};
constexpr std::array<std::string_view, kDirections> kDirectionNames{"client_to_peer", "peer_to_client"};
constexpr std::array<std::string_view, kMethods> kMethodNames{"binding",           "allocate",     "refresh",
                                                              "create_permission", "channel_bind", "other"};
constexpr std::array<std::string_view, kAuthFailures> kAuthFailureNames{
    "missing_attribute", "stale_nonce", "unknown_user", "expired_credentials", "bad_integrity", "wrong_user"};
constexpr std::array<std::string_view, kDrops> kDropNames{"malformed",  "no_allocation", "no_permission",
                                                          "denied_peer", "oversized",    "queue_full",
                                                          "rate_limited"};
constexpr std::array<std::string_view, kReloadKinds> kReloadKindNames{"users", "secrets", "certificate"};

int64_t ToMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reads a small file of /proc whole into `buf`; the text read, empty on
// failure. Plain system calls: the scrape's own descriptor is open only
// here.
std::string_view ReadProcFile(const char* path, std::span<char> buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t n = 0;
  // One read may return less than the whole file, so it goes on until end of file, an error or a
  // full buffer. A file longer than the buffer is cut without notice, and an error midway keeps
  // what was read before it.
  while (n < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  return {buf.data(), n};
}

// The fields of /proc/self/stat that the process series need.
struct SelfStat {
  uint64_t userTicks = 0, systemTicks = 0, startTicks = 0;  // clock ticks
  uint64_t residentPages = 0;
};

std::optional<SelfStat> ReadSelfStat() {
  std::array<char, 4096> buf;
  std::string_view text = ReadProcFile("/proc/self/stat", buf);
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields are counted from the last ')'. Field 3 (state) comes first.
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  text.remove_prefix(paren + 1);
  // Field number k sits at index k - 3, so utime (14) is at 11 and rss (24) is at 21, the last
  // one. A further field needs a larger array.
  std::array<uint64_t, 22> fields{};  // fields 3..24; state stays 0
  for (size_t i = 0; i < fields.size(); ++i) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const size_t end = std::min(text.find(' '), text.size());
    // The blanks are already skipped, so a zero length means that the text has run out before
    // field 24; no partly filled result is returned.
    if (end == 0) return std::nullopt;
    if (i > 0) {
      // Signed fields (priority, nice) parse as failures; they are unused.
      (void)std::from_chars(text.data(), text.data() + end, fields[i]);
    }
    text.remove_prefix(end);
  }
  // Fields 14 utime, 15 stime, 22 starttime, 24 rss (numbered from 1).
  return SelfStat{fields[14 - 3], fields[15 - 3], fields[22 - 3], fields[24 - 3]};
}

// The process's start: the boot time of /proc/stat plus its start in ticks
// after boot. Read once, when the Metrics object is made.
std::optional<std::chrono::system_clock::time_point> ProcessStartTime() {
  const auto stat = ReadSelfStat();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Also keeps the division by `ticks` below from dividing by zero.
  if (!stat || ticks <= 0) return std::nullopt;
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return std::nullopt;
  std::optional<int64_t> boot;
  char line[512];
  // A line longer than the buffer, as the interrupt line can be, arrives in pieces. That does no
  // harm, as its pieces hold numbers and don't match "btime".
  while (!boot && std::fgets(line, sizeof line, f)) {
    long long v = 0;
    if (std::sscanf(line, "btime %lld", &v) == 1) boot = v;
  }
  std::fclose(f);
  if (!boot) return std::nullopt;
  // Multiplies before dividing to keep the fraction of a second: boot at 1700000000 s and 12345
  // ticks at 100 per second give 1700000000000 + 123450 = 1700000123450 ms.
  const int64_t ms = *boot * 1000 + static_cast<int64_t>(stat->startTicks) * 1000 / ticks;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Open descriptors: the entries of /proc/self/fd but the one the listing
// itself holds.
std::optional<uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  // The listing's own descriptor shows up under its number, so it is compared as text with the
  // entry names.
  const std::string own = std::to_string(::dirfd(dir));
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // The dot test drops "." and "..", which are directory entries but not descriptors.
    if (e->d_name[0] == '.' || own == e->d_name) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

// Index 0 is success, the last index is other, and those between map to kErrorCodes shifted by
// one, so index 1 is kErrorCodes[0]. The view of a code points into `scratch`: it must be used
// before the next call with the same buffer, and a code must fit in its 8 characters.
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
      // Rows are added modulo 2^64. Rows holding 3 and 2^64 - 1 (one down) sum to 2, and a total
      // of 2^64 - 1 prints as -1 instead of a huge number.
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

// The clock's epoch stands for "not given". If /proc can't tell the start, the time of this call
// is used, so the start time series has a value in either case.
Options WithStartTime(Options o) {
  if (o.startTime == std::chrono::system_clock::time_point{}) {
    o.startTime = ProcessStartTime().value_or(std::chrono::system_clock::now());
  }
  return o;
}

// `series` is the full name with its labels, already formatted. It goes in as an argument, not as
// the format string, so its braces are printed as they are; 1500 ms gives "1.500".
void AppendSeconds(std::string& out, std::string_view series, int64_t ms) {
  fmt::format_to(std::back_inserter(out), "{} {:.3f}\n", series, static_cast<double>(ms) / 1000);
}

// The standard process series of Prometheus client libraries, read at the
// scrape; a series whose source cannot be read is left out.
void AppendProcessSeries(std::string& out) {
  if (const auto fds = OpenDescriptors()) {
    AppendHeader(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    fmt::format_to(std::back_inserter(out), "process_open_fds {}\n", *fds);
  }
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    AppendHeader(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // A process without a limit gets the numeric value of RLIM_INFINITY here.
    fmt::format_to(std::back_inserter(out), "process_max_fds {}\n", static_cast<uint64_t>(lim.rlim_cur));
  }
  // One read serves both the memory and the CPU series, so they describe the same moment.
  const auto stat = ReadSelfStat();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (stat && page > 0) {
    AppendHeader(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel counts resident memory in pages: 2560 pages of 4096 bytes give 10485760.
    fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n",
                   stat->residentPages * static_cast<uint64_t>(page));
  }
  if (stat && ticks > 0) {
    AppendHeader(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    // With 100 ticks per second, 250 user and 50 system ticks give 3.00.
    fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {:.2f}\n",
                   static_cast<double>(stat->userTicks + stat->systemTicks) / static_cast<double>(ticks));
  }
}

}  // namespace

std::string_view TransportName(Transport t) { return kTransportNames[static_cast<size_t>(t)]; }

// The array has RowCount() rows, so an index from AcquireRow is in range for any Metrics object;
// the indexes belong to the process and not to one object.
Metrics::Metrics(Options options) : options_(WithStartTime(std::move(options))), rows_(new Row[RowCount()]) {}

Metrics::~Metrics() = default;

// The expiry series appears in the exposition only while the stored value differs from kNever.
void Metrics::SetCertificateExpiry(std::chrono::system_clock::time_point notAfter) {
  certificateNotAfterMs_.store(ToMs(notAfter), std::memory_order_relaxed);
}

// Keeps only the latest outcome of each kind. A failed reload also moves the time, so the
// timestamp series tells of the last attempt and not of the last success.
void Metrics::RecordReload(ReloadKind kind, bool ok) {
  LastReload& r = reloads_[Index(kind)];
  r.ok.store(ok, std::memory_order_relaxed);
  r.atMs.store(ToMs(std::chrono::system_clock::now()), std::memory_order_relaxed);
}

// Starts at row 0 to include the threads that share it. Takes no lock and stops no writer, so
// counts added during the loop may or may not be in the total, and two series of one scrape can
// differ by events in between.
uint64_t Metrics::Sum(size_t cell) const {
  uint64_t total = 0;
  for (size_t r = 0, n = RowCount(); r < n; ++r) total += rows_[r].cells[cell].load(std::memory_order_relaxed);
  return total;
}

// Appends to `out` without clearing it. Each family is written as one block, header first and then
// all its samples, as the text format wants them together.
void Metrics::WriteExposition(std::string& out) const {
  auto sum = [this](size_t cell) { return Sum(cell); };

  // By the transport between client and server and the relay's family.
  const auto allocations = [&](std::string_view name, std::string_view type, std::string_view help, size_t first,
                               bool gauge) {
    AppendHeader(out, name, type, help);
    for (size_t t = 0; t < kTransports; ++t) {
      for (size_t f = 0; f < kFamilies; ++f) {
        // Families vary fastest: tcp (1) with ipv6 (1) is cell first + 1 * 2 + 1 = first + 3. The
        // code that counts must use the same layout.
        const uint64_t v = Sum(first + t * kFamilies + f);
        fmt::format_to(std::back_inserter(out), "{}{{family=\"{}\",transport=\"{}\"}} ", name, kFamilyNames[f],
                       kTransportNames[t]);
        // A gauge's wrapped sum reads as signed (see Row).
        if (gauge) {
          fmt::format_to(std::back_inserter(out), "{}\n", static_cast<int64_t>(v));
        } else {
          fmt::format_to(std::back_inserter(out), "{}\n", v);
        }
      }
    }
  };
  allocations("turn_allocations", "gauge",
              "Allocations open now, by transport between client and server and relay address family.",
              kAllocationsNow, true);
  allocations("turn_allocations_created_total", "counter",
              "Allocations made since the start, by transport and relay address family.", kAllocationsCreated, false);
  AppendScalar(out, "turn_permissions", "gauge", "Permissions installed now, over all allocations.",
               static_cast<int64_t>(Sum(kPermissionsNow)));
  AppendScalar(out, "turn_channel_bindings", "gauge", "Channel bindings installed now, over all allocations.",
               static_cast<int64_t>(Sum(kChannelBindingsNow)));
  // By direction, relay address family and the transport between client and
  // server.
  const auto relayed = [&](std::string_view name, std::string_view help, size_t first) {
    AppendHeader(out, name, "counter", help);
    for (size_t t = 0; t < kTransports; ++t) {
      for (size_t f = 0; f < kFamilies; ++f) {
        for (size_t d = 0; d < kDirections; ++d) {
          // Direction varies fastest, then family, then transport: tls (2), ipv4 (0),
          // peer_to_client (1) is cell first + (2 * 2 + 0) * 2 + 1 = first + 9.
          fmt::format_to(std::back_inserter(out), "{}{{direction=\"{}\",family=\"{}\",transport=\"{}\"}} {}\n",
                         name, kDirectionNames[d], kFamilyNames[f], kTransportNames[t],
                         Sum(first + (t * kFamilies + f) * kDirections + d));
        }
      }
    }
  };
  relayed("turn_relayed_datagrams_total", "Datagrams relayed, by direction, relay address family and client transport.",
          kRelayedDatagrams);
  relayed("turn_relayed_bytes_total",
          "Application data relayed in bytes (without STUN or ChannelData headers), by direction, relay address "
          "family and client transport.",
          kRelayedBytes);

  AppendHeader(out, "turn_requests_total", "counter",
               "Requests answered, by method and result (success or the error code).");
  std::array<char, 8> scratch;
  for (size_t m = 0; m < kMethods; ++m) {
    // Every pair is written, also at zero, so a series exists before its first event and a rate
    // over it sees the first increase.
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
      // A block of kRefusals cells per stream transport: tls (1) with per_ip (1) is at offset 1 *
      // 3 + 1 = 4.
      fmt::format_to(std::back_inserter(out), "turn_connections_refused_total{{transport=\"{}\",reason=\"{}\"}} {}\n",
                     kStreamNames[t], kRefusalNames[r], Sum(kConnectionsRefused + t * kRefusals + r));
    }
  }
  // The callback is optional and runs on the scraping thread at each call. Its count is added to
  // the one held in the rows, so it must not report lines already counted there.
  const uint64_t elsewhere = options_.traceLinesDropped ? options_.traceLinesDropped() : 0;
  AppendScalar(out, "turn_trace_lines_dropped_total", "counter",
               "Trace lines dropped because the output did not keep up.",
               static_cast<int64_t>(Sum(kTraceLinesDropped) + elsewhere));

  AppendScalar(out, "turn_draining", "gauge", "1 while the server drains: new allocations are refused.",
               draining_.load(std::memory_order_relaxed) ? 1 : 0);
  AppendScalar(out, "turn_xdp_active", "gauge",
               "1 while the XDP fast path relays bound UDP/IPv4 channels in the kernel.",
               fastPathActive_.load(std::memory_order_relaxed) ? 1 : 0);

  // Left out while no expiry is known, since a 0 would read as a certificate that expired in 1970.
  // The value is loaded once, so the test and the output use the same one.
  if (const int64_t ms = certificateNotAfterMs_.load(std::memory_order_relaxed); ms != kNever) {
    AppendHeader(out, "turn_tls_certificate_expiry_timestamp_seconds", "gauge",
                 "Expiry (notAfter) of the TLS certificate being served, seconds since the unix epoch.");
    AppendSeconds(out, "turn_tls_certificate_expiry_timestamp_seconds", ms);
  }
  AppendHeader(out, "turn_reload_last_timestamp_seconds", "gauge",
               "Time of the last reload, by what was read again, seconds since the unix epoch; 0 before the first.");
  for (size_t k = 0; k < kReloadKinds; ++k) {
    // Unlike the certificate expiry, a kind never reloaded keeps its series and shows 0, so kNever
    // has to be replaced before it is printed.
    const int64_t ms = reloads_[k].atMs.load(std::memory_order_relaxed);
    AppendSeconds(out, fmt::format("turn_reload_last_timestamp_seconds{{kind=\"{}\"}}", kReloadKindNames[k]),
                  ms == kNever ? 0 : ms);
  }
  AppendHeader(out, "turn_reload_last_success", "gauge",
               "1 when the last reload of its kind succeeded (or none was tried), 0 when it failed and kept the "
               "previous one.");
  for (size_t k = 0; k < kReloadKinds; ++k) {
    fmt::format_to(std::back_inserter(out), "turn_reload_last_success{{kind=\"{}\"}} {}\n", kReloadKindNames[k],
                   reloads_[k].ok.load(std::memory_order_relaxed) ? 1 : 0);
  }

  // Fixed when the Metrics object was made, so it stays the same from scrape to scrape, unlike the
  // process series after it.
  AppendHeader(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  AppendSeconds(out, "process_start_time_seconds", ToMs(options_.startTime));
  AppendProcessSeries(out);

  AppendHeader(out, "turn_build_info", "gauge", "Always 1; the labels name the build.");
  out += "turn_build_info{version=\"";
  AppendLabelValue(out, options_.version);
  out += "\",revision=\"";
  AppendLabelValue(out, options_.revision);
  out += "\"} 1\n";
}

}  // namespace metrics
