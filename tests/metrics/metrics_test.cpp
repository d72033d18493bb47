/*
 * Drives the metrics through their public updates and judges them by the exposition text, scraped
 * and parsed back into series and values. Counts are held in rows that threads take on their first
 * update and give back when they end, with row 0 shared by threads that find none free, so several
 * tests create more threads than there are rows. Others cover values read afresh at each scrape,
 * label escaping and reload results. The last two hand the exposition and the documented alerts to
 * promtool, and are skipped where it is missing.
 */
#include "metrics/metrics.h"

#include "support/metrics_scrape.h"
#include "support/prom_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace metrics {
namespace {

using testsupport::Changes;
using testsupport::ParsePromText;
using testsupport::PromText;
using testsupport::Scrape;

// Each update moves exactly its own series by the amount given, and nothing
// else: a wrong cell offset shows as a change in a neighbouring series.
TEST(MetricsTest, EachUpdateMovesOnlyItsSeries) {
  // One update and the full set of series it should change, with the signed difference for each.
  struct Case {
    std::function<void(Metrics&)> update;
    std::map<std::string, double> changes;
  };
  // Closing without opening is deliberate: each gauge starts at 0, so a single decrement shows as
  // -1. The request rows also cover the mapping of raw STUN method numbers and error codes: 0x009
  // becomes channel_bind, while 0x00b with code 599 falls into "other" for both labels.
  const std::vector<Case> cases = {
      {[](Metrics& m) { m.AllocationOpened(Transport::kTLS, Family::kIPv4); },
       {{R"(turn_allocations{family="ipv4",transport="tls"})", 1},
        {R"(turn_allocations_created_total{family="ipv4",transport="tls"})", 1}}},
      {[](Metrics& m) { m.AllocationOpened(Transport::kUDP, Family::kIPv6); },
       {{R"(turn_allocations{family="ipv6",transport="udp"})", 1},
        {R"(turn_allocations_created_total{family="ipv6",transport="udp"})", 1}}},
      {[](Metrics& m) { m.AllocationClosed(Transport::kUDP, Family::kIPv4); },
       {{R"(turn_allocations{family="ipv4",transport="udp"})", -1}}},
      {[](Metrics& m) { m.AllocationClosed(Transport::kTCP, Family::kIPv6); },
       {{R"(turn_allocations{family="ipv6",transport="tcp"})", -1}}},
      // A dual allocation: one count under each family it relays.
      {[](Metrics& m) {
         m.AllocationOpened(Transport::kUDP, Family::kIPv4);
         m.AllocationOpened(Transport::kUDP, Family::kIPv6);
       },
       {{R"(turn_allocations{family="ipv4",transport="udp"})", 1},
        {R"(turn_allocations_created_total{family="ipv4",transport="udp"})", 1},
        {R"(turn_allocations{family="ipv6",transport="udp"})", 1},
        {R"(turn_allocations_created_total{family="ipv6",transport="udp"})", 1}}},
      {[](Metrics& m) { m.PermissionAdded(); }, {{"turn_permissions", 1}}},
      {[](Metrics& m) { m.PermissionRemoved(); }, {{"turn_permissions", -1}}},
      {[](Metrics& m) { m.ChannelBound(); }, {{"turn_channel_bindings", 1}}},
      {[](Metrics& m) { m.ChannelUnbound(); }, {{"turn_channel_bindings", -1}}},
      {[](Metrics& m) { m.Relayed(Transport::kUDP, Family::kIPv4, Direction::kPeerToClient, 1200); },
       {{R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv4",transport="udp"})", 1},
        {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv4",transport="udp"})", 1200}}},
      {[](Metrics& m) { m.Relayed(Transport::kTLS, Family::kIPv4, Direction::kClientToPeer, 3); },
       {{R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv4",transport="tls"})", 1},
        {R"(turn_relayed_bytes_total{direction="client_to_peer",family="ipv4",transport="tls"})", 3}}},
      {[](Metrics& m) { m.Relayed(Transport::kTCP, Family::kIPv4, Direction::kPeerToClient, 9); },
       {{R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv4",transport="tcp"})", 1},
        {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv4",transport="tcp"})", 9}}},
      {[](Metrics& m) { m.Relayed(Transport::kUDP, Family::kIPv6, Direction::kClientToPeer, 40); },
       {{R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv6",transport="udp"})", 1},
        {R"(turn_relayed_bytes_total{direction="client_to_peer",family="ipv6",transport="udp"})", 40}}},
      {[](Metrics& m) { m.Relayed(Transport::kTLS, Family::kIPv6, Direction::kPeerToClient, 5); },
       {{R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv6",transport="tls"})", 1},
        {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv6",transport="tls"})", 5}}},
      {[](Metrics& m) { m.AuthFailed(AuthFailure::kExpiredCredentials); },
       {{R"(turn_auth_failures_total{reason="expired_credentials"})", 1}}},
      {[](Metrics& m) { m.RequestSucceeded(Method::kBinding); },
       {{R"(turn_requests_total{method="binding",result="success"})", 1}}},
      {[](Metrics& m) { m.RequestFailed(MethodFromStun(0x009), 508); },
       {{R"(turn_requests_total{method="channel_bind",result="508"})", 1}}},
      {[](Metrics& m) { m.RequestFailed(MethodFromStun(0x008), 300); },
       {{R"(turn_requests_total{method="create_permission",result="300"})", 1}}},
      {[](Metrics& m) { m.RequestFailed(MethodFromStun(0x00b), 599); },
       {{R"(turn_requests_total{method="other",result="other"})", 1}}},
      {[](Metrics& m) { m.AuthFailed(AuthFailure::kWrongUser); },
       {{R"(turn_auth_failures_total{reason="wrong_user"})", 1}}},
      {[](Metrics& m) { m.AuthFailed(AuthFailure::kMissingAttribute); },
       {{R"(turn_auth_failures_total{reason="missing_attribute"})", 1}}},
      {[](Metrics& m) { m.Dropped(Drop::kMalformed); }, {{R"(turn_dropped_datagrams_total{reason="malformed"})", 1}}},
      {[](Metrics& m) { m.Dropped(Drop::kQueueFull); }, {{R"(turn_dropped_datagrams_total{reason="queue_full"})", 1}}},
      {[](Metrics& m) { m.Dropped(Drop::kRateLimited); },
       {{R"(turn_dropped_datagrams_total{reason="rate_limited"})", 1}}},
      {[](Metrics& m) { m.ConnectionOpened(Stream::kTCP); }, {{R"(turn_connections{transport="tcp"})", 1}}},
      {[](Metrics& m) { m.ConnectionClosed(Stream::kTLS); }, {{R"(turn_connections{transport="tls"})", -1}}},
      {[](Metrics& m) { m.ConnectionRefused(Stream::kTLS, Refusal::kCap); },
       {{R"(turn_connections_refused_total{transport="tls",reason="cap"})", 1}}},
      {[](Metrics& m) { m.ConnectionRefused(Stream::kTCP, Refusal::kPerIP); },
       {{R"(turn_connections_refused_total{transport="tcp",reason="per_ip"})", 1}}},
      {[](Metrics& m) { m.ConnectionRefused(Stream::kTLS, Refusal::kUnframed); },
       {{R"(turn_connections_refused_total{transport="tls",reason="unframed"})", 1}}},
      {[](Metrics& m) { m.TraceLinesDropped(7); }, {{"turn_trace_lines_dropped_total", 7}}},
      {[](Metrics& m) { m.SetDraining(true); }, {{"turn_draining", 1}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh object for each case, so that no earlier update can hide or cancel a change.
    Metrics m;
    PromText before = Scrape(m);
    cases[i].update(m);
    // The whole map is compared, so an unexpected series fails the case just as a missing or wrong
    // one does. The index identifies the row, since the lambdas have no name to print.
    EXPECT_EQ(Changes(before, Scrape(m)), cases[i].changes) << "case " << i;
  }
}

// Threads that each own a row and threads that share row 0 (more threads at
// once than there are rows) add concurrently; no update may be lost.
TEST(MetricsTest, ConcurrentUpdatesSumExactly) {
  Metrics m;
  // Four more than there are rows, so at least four threads cannot get a row of their own.
  const size_t threads = detail::RowCount() + 4;
  constexpr uint64_t kRounds = 1000;
  // The threads on the shared row run long enough to overlap on two cores.
  constexpr uint64_t kSharedRounds = 500000;
  std::atomic<uint64_t> datagrams{0}, bytes{0}, sharing{0};
  std::barrier start(static_cast<ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    // The index is captured by value because the loop variable changes while the threads are
    // starting.
    pool.emplace_back([&, t] {
      m.PermissionAdded();  // takes a row
      // Waiting after the first update keeps all the rows held at the same moment. Without the
      // barrier, early threads could end and pass their rows on, and the shared row might never be
      // used.
      start.arrive_and_wait();
      // tlsRow belongs to the calling thread, so it has to be read here and not in the main
      // thread.
      const bool shared = detail::tlsRow == 0;
      const uint64_t rounds = shared ? kSharedRounds : kRounds;
      // Each thread adds its own size, t + 1 bytes, so thread 0 adds 1 per round and thread 2 adds
      // 3. A mix-up between threads could then upset the byte total even if the datagram count
      // came out right.
      for (uint64_t i = 0; i < rounds; ++i) m.Relayed(Transport::kUDP, Family::kIPv4, Direction::kClientToPeer, t + 1);
      sharing += shared ? 1 : 0;
      // The expected totals are gathered from the rounds really run, because which threads land on
      // row 0 is only known at run time.
      datagrams += rounds;
      bytes += rounds * (t + 1);
    });
  }
  for (auto& th : pool) th.join();
  // Proves that the shared row was really contended. It is a lower bound because other threads of
  // the process, such as the main one, may hold rows too.
  EXPECT_GE(sharing.load(), 4u);

  PromText p = Scrape(m);
  EXPECT_EQ(p.Value(R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv4",transport="udp"})"),
            double(datagrams.load()));
  EXPECT_EQ(p.Value(R"(turn_relayed_bytes_total{direction="client_to_peer",family="ipv4",transport="udp"})"),
            double(bytes.load()));
  // One permission per thread, added before the barrier, so taking a row must not lose the update
  // that triggered it.
  EXPECT_EQ(p.Value("turn_permissions"), double(threads));
}

// A gauge goes up on one thread and down on others; rows of threads that have
// ended are handed to new threads with their counts kept.
TEST(MetricsTest, GaugeUpAndDownAcrossThreadsAndRowReuse) {
  Metrics m;
  // Joined at once, so this thread has ended and its row is free before the threads below begin.
  // The five openings must survive that handover.
  std::thread([&] {
    for (int i = 0; i < 5; ++i) m.AllocationOpened(Transport::kUDP, Family::kIPv4);
  }).join();
  // More threads one after another than there are rows: each ends before the
  // next starts and takes over a released row.
  for (size_t i = 0; i < detail::RowCount() + 10; ++i) {
    std::thread([&, i] {
      // Only the first three threads close an allocation, while each one binds a channel.
      if (i < 3) m.AllocationClosed(Transport::kUDP, Family::kIPv4);
      m.ChannelBound();
    }).join();
  }
  // Taken back on the main thread, which bound none itself: a gauge is right only as the sum over
  // rows, and a single row may go negative.
  m.ChannelUnbound();

  PromText p = Scrape(m);
  // 5 opened less 3 closed leaves 2; the created counter below stays at 5, as closing does not
  // touch it.
  EXPECT_EQ(p.Value(R"(turn_allocations{family="ipv4",transport="udp"})"), 2);
  EXPECT_EQ(p.Value(R"(turn_allocations_created_total{family="ipv4",transport="udp"})"), 5);
  // RowCount() + 10 bindings less the one removed.
  EXPECT_EQ(p.Value("turn_channel_bindings"), double(detail::RowCount() + 9));

  // Four more closings on top of the remaining 2 take the gauge to -2.
  std::thread([&] {
    for (int i = 0; i < 4; ++i) m.AllocationClosed(Transport::kUDP, Family::kIPv4);
  }).join();
  // A gauge below zero (closing more than was opened) prints as negative
  // rather than wrapping: it would show a counting fault in the server.
  EXPECT_EQ(Scrape(m).Value(R"(turn_allocations{family="ipv4",transport="udp"})"), -2);
}

TEST(MetricsTest, ExpositionFormat) {
  Options o;
  o.version = "1.2.3";
  o.revision = "abc123";
  // 250 ms past a whole second, so that the fraction is tested as well.
  o.startTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  Metrics m(o);
  m.AllocationOpened(Transport::kUDP, Family::kIPv4);

  std::string text;
  m.WriteExposition(text);
  PromText p = ParsePromText(text);
  EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);

  // Every family has HELP and TYPE; names carry the prefix, counters end in
  // _total and nothing else does.
  for (const auto& [family, type] : p.types) {
    EXPECT_TRUE(p.help.contains(family)) << family;
    EXPECT_TRUE(family.starts_with("turn_") || family.starts_with("process_")) << family;
    // Comparing the two conditions checks both directions: a counter without the suffix fails, and
    // so does a gauge that has it.
    EXPECT_EQ(type == "counter", family.ends_with("_total")) << family;
  }
  // Every typed family was found in the help above, so equal sizes mean that no HELP stands
  // without a TYPE.
  EXPECT_EQ(p.help.size(), p.types.size());
  // Every fixed label combination is present from the start, at 0.
  EXPECT_EQ(p.Value(R"(turn_requests_total{method="refresh",result="437"})"), 0);
  EXPECT_EQ(p.Value(R"(turn_dropped_datagrams_total{reason="denied_peer"})"), 0);
  EXPECT_EQ(p.Value("process_start_time_seconds"), 1700000000.25);
  // The raw text is checked too, since parsing would hide the three fixed decimals. The newlines
  // on both sides make it match a whole sample line.
  EXPECT_NE(text.find("\nprocess_start_time_seconds 1700000000.250\n"), std::string::npos);
  EXPECT_EQ(p.Value(R"(turn_build_info{version="1.2.3",revision="abc123"})"), 1);
}

// Trace lines dropped by an output queue that counts its own drops are added
// to the ones counted here, as they are at the moment of the scrape.
TEST(MetricsTest, TraceLinesDroppedElsewhereAreReadAtEachScrape) {
  // Declared before the Metrics object, which holds a callback referring to it, so that it is
  // destroyed after it.
  std::atomic<uint64_t> queueDrops{5};
  Metrics m(Options{.traceLinesDropped = [&] { return queueDrops.load(); }});
  m.TraceLinesDropped(2);
  EXPECT_EQ(Scrape(m).Value("turn_trace_lines_dropped_total"), 7);
  queueDrops = 9;
  // 9 + 2, not 7 + 9: the callback returns a running total that replaces the earlier reading and
  // is not added to it.
  EXPECT_EQ(Scrape(m).Value("turn_trace_lines_dropped_total"), 11);
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  Options o;
  // Holds the three characters the text format escapes in label values: a quote, a backslash and a
  // newline. Left raw, the newline would split the sample over two lines.
  o.version = "v\"1\\2\nend";
  // An empty value keeps its label, written as revision="".
  o.revision = "";
  Metrics m(o);
  std::string text;
  m.WriteExposition(text);
  EXPECT_NE(text.find(R"(turn_build_info{version="v\"1\\2\nend",revision=""} 1)"), std::string::npos) << text;

  // The way back: the parser must undo the escapes and return exactly the string that was set.
  PromText p = ParsePromText(text);
  EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);
  // Without this flag the loop would pass without checking anything if the series were missing.
  bool found = false;
  for (const auto& [series, labels] : p.labels) {
    if (!series.starts_with("turn_build_info")) continue;
    found = true;
    EXPECT_EQ(labels.at("version"), o.version);
  }
  EXPECT_TRUE(found);
}

// The standard process series come from /proc at each scrape: descriptors
// opened between two scrapes show in the second.
TEST(MetricsTest, ProcessSeriesAreReadAtEachScrape) {
  Metrics m;
  const PromText before = Scrape(m);
  EXPECT_EQ(before.types.at("process_open_fds"), "gauge");
  EXPECT_EQ(before.types.at("process_max_fds"), "gauge");
  EXPECT_EQ(before.types.at("process_resident_memory_bytes"), "gauge");
  EXPECT_EQ(before.types.at("process_cpu_seconds_total"), "counter");
  EXPECT_GE(before.Value("process_max_fds"), before.Value("process_open_fds"));
  // More than 1 MiB, which a figure given in pages instead of bytes would hardly reach.
  EXPECT_GT(before.Value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(before.Value("process_cpu_seconds_total"), 0);
  // Unless set, the start is the process's own, not the Metrics object's.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before.Value("process_start_time_seconds"), now);
  // Together with the line above this accepts any start within the last 86400 seconds, enough to
  // rule out 0 or a time counted from boot.
  EXPECT_GT(before.Value("process_start_time_seconds"), now - 24 * 3600);

  std::vector<int> fds;
  // dup(0) needs standard input to be open; a failed call would return -1 and leave the difference
  // below 5.
  for (int i = 0; i < 5; ++i) fds.push_back(::dup(0));
  const PromText after = Scrape(m);
  for (int fd : fds) ::close(fd);
  // Only the difference is compared, so descriptors the process already had, and those a scrape
  // itself may open, cancel out.
  EXPECT_EQ(after.Value("process_open_fds") - before.Value("process_open_fds"), 5);
  EXPECT_EQ(Scrape(m).Value("process_open_fds"), before.Value("process_open_fds"));
}

// The certificate's expiry appears once the program reports one; each kind
// of reload keeps its own time and outcome.
TEST(MetricsTest, CertificateExpiryAndLastReloads) {
  Metrics m;
  const PromText start = Scrape(m);
  // Absent rather than 0, which would read as a certificate that expired in 1970.
  EXPECT_FALSE(start.types.contains("turn_tls_certificate_expiry_timestamp_seconds"));
  for (std::string kind : {"users", "secrets", "certificate"}) {
    EXPECT_EQ(start.Value(R"(turn_reload_last_timestamp_seconds{kind=")" + kind + R"("})"), 0) << kind;
    // Success starts at 1 although nothing has been reloaded, so an alert on 0 stays quiet until a
    // reload really fails; the timestamp of 0 tells the two situations apart.
    EXPECT_EQ(start.Value(R"(turn_reload_last_success{kind=")" + kind + R"("})"), 1) << kind;
  }

  m.SetCertificateExpiry(std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000500)));
  // Rounded down so that a reload stamped in whole seconds is not taken for earlier than this
  // moment. At 100.7 s, a stamp of 100 must still pass.
  const double before = std::floor(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  m.RecordReload(ReloadKind::kCertificate, false);
  // Users fail and then succeed, so the later outcome must win, while the certificate keeps its
  // failure and the untouched secrets keep their starting values.
  m.RecordReload(ReloadKind::kUsers, false);
  m.RecordReload(ReloadKind::kUsers, true);
  const PromText p = Scrape(m);
  EXPECT_EQ(p.types.at("turn_tls_certificate_expiry_timestamp_seconds"), "gauge");
  EXPECT_EQ(p.Value("turn_tls_certificate_expiry_timestamp_seconds"), 1800000000.5);
  EXPECT_EQ(p.Value(R"(turn_reload_last_success{kind="certificate"})"), 0);
  EXPECT_EQ(p.Value(R"(turn_reload_last_success{kind="users"})"), 1);
  EXPECT_EQ(p.Value(R"(turn_reload_last_success{kind="secrets"})"), 1);
  EXPECT_GE(p.Value(R"(turn_reload_last_timestamp_seconds{kind="certificate"})"), before);
  EXPECT_GE(p.Value(R"(turn_reload_last_timestamp_seconds{kind="users"})"), before);
  EXPECT_EQ(p.Value(R"(turn_reload_last_timestamp_seconds{kind="secrets"})"), 0);
}

// Prometheus's own checker, where the Debian package is installed.
TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Options o;
  // The quotes let promtool judge the label escaping as well.
  o.version = "test \"build\"";
  Metrics m(o);
  m.AllocationOpened(Transport::kTCP, Family::kIPv6);
  m.Relayed(Transport::kUDP, Family::kIPv6, Direction::kClientToPeer, 100);
  // Set so that the expiry series, absent by default, is among the text being checked.
  m.SetCertificateExpiry(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  m.RecordReload(ReloadKind::kCertificate, false);
  m.RequestFailed(Method::kAllocate, 401);
  std::string text;
  m.WriteExposition(text);

  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/metrics_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  // Merging stderr into the pipe puts complaints into the output that is checked below.
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Called only after reading to the end: it waits for the command, which could block forever on a
  // full pipe nobody reads. It also returns the exit status.
  int status = pclose(pipe);
  unlink(path);
  EXPECT_EQ(status, 0) << output;
  // Silence is required besides status 0, so any remark from the checker fails the test.
  EXPECT_EQ(output, "") << "promtool reported problems";
}

// The example alerts of docs/metrics.md are valid rules over these names.
TEST(MetricsTest, PromtoolAcceptsTheDocumentedAlerts) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const auto doc = std::filesystem::path(TURN_SOURCE_DIR) / "docs/metrics.md";
  std::ifstream in(doc);
  ASSERT_TRUE(in) << doc;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t section = text.find("\n## Alerts\n");
  ASSERT_NE(section, std::string::npos);
  // The search starts at the Alerts heading, so YAML examples earlier in the document are passed
  // over.
  const size_t begin = text.find("```yaml\n", section);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = text.find("```\n", begin + 8);
  ASSERT_NE(end, std::string::npos);
  // The opening fence with its newline is 8 characters long; skipping it and stopping at the
  // closing fence leaves just the YAML.
  const std::string rules = text.substr(begin + 8, end - begin - 8);
  // promtool checks the syntax of the rules, not whether the series exist, so the names are looked
  // for here. They are the ones whose presence in the exposition is tested above.
  for (const char* name : {"process_open_fds", "process_max_fds", "turn_tls_certificate_expiry_timestamp_seconds",
                           "turn_reload_last_success"}) {
    EXPECT_NE(rules.find(name), std::string::npos) << name;
  }

  char path[] = "/tmp/metrics_rules_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, rules.data(), rules.size()), ssize_t(rules.size()));
  close(fd);
  const std::string cmd = std::string("promtool check rules ") + path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  unlink(path);
  EXPECT_EQ(status, 0) << output;
  // The count is fixed: adding or removing an alert in the document means changing the 3 here.
  EXPECT_NE(output.find("SUCCESS: 3 rules found"), std::string::npos) << output;
}

}  // namespace
}  // namespace metrics
