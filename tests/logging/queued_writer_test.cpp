#include "logging/queued_writer.h"
#include "support/alloc_counter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace logging {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  ~Pipe() {
    CloseRead();
    ::close(fds_[1]);
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

  // Reads what is there until `text` has arrived, at most `timeout`.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string got_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line break>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Lines of several threads reach a reading output whole, each thread's in its
// order, with nothing dropped.
TEST(QueuedWriter, LinesArriveWholeAndInOrder) {
  Pipe pipe;
  QueuedWriter w(pipe.write_fd(), 64 * 1024, "test");
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (void)w.Write(fmt::format("t{} {} {}\n", t, i, std::string(40, 'x')));
    });
  }
  for (auto& th : threads) th.join();
  // 60 kB: the pipe and the queue hold it all without a reader.
  (void)w.Write("end\n");
  const std::string out = pipe.ReadUntil("end\n");

  std::vector<int> next(kThreads, 0);
  const std::regex re(R"(t(\d) (\d+) x{40})");
  for (const auto& line : SplitLines(out)) {
    if (line == "end") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_EQ(w.Dropped(), 0u);
}

// With a gather time, lines trickling in wait for company: they leave in one
// write once a quarter of the queue is taken, or at once for Flush and for
// the writer's end. (The gather time here is far longer than the test.)
TEST(QueuedWriter, GatherTimeWritesTricklingLinesTogether) {
  int fds[2];
  // Datagram-like stream: each writev arrives as one message.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto message = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[8192];
    const ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    return n > 0 ? std::optional<std::string>(std::string(buf, static_cast<size_t>(n))) : std::nullopt;
  };
  {
    QueuedWriter w(fds[1], 4096, "test", std::chrono::hours(1));
    const std::string line(99, 'a');
    for (int i = 0; i < 5; ++i) (void)w.Write(line + "\n");  // 500 bytes: below a quarter
    EXPECT_EQ(message(50ms), std::nullopt) << "written before the gather time";
    for (int i = 0; i < 6; ++i) (void)w.Write(line + "\n");  // past 1024 bytes
    auto first = message(5s);
    ASSERT_TRUE(first.has_value());
    // Lines queued while the writer was busy may follow in a second write.
    std::string all = *first;
    while (all.size() < 11 * 100) {
      auto more = message(5s);
      ASSERT_TRUE(more.has_value());
      all += *more;
    }
    EXPECT_GE(first->size(), 10u * 100) << "the trickle left in one write";
    EXPECT_EQ(all.size(), 11u * 100);

    (void)w.Write("flushed\n");
    EXPECT_TRUE(w.Flush(5s));
    EXPECT_EQ(message(1s), std::optional<std::string>("flushed\n"));
    (void)w.Write("at the end\n");
  }
  EXPECT_EQ(message(1s), std::optional<std::string>("at the end\n"));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The output is a pipe nobody reads: the queue fills, further lines are
// dropped and counted without blocking the caller, and once the pipe is read
// again one line reports the gap exactly where it was.
TEST(QueuedWriter, BlockedOutputDropsWholeLinesAndReportsThem) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.write_fd(), F_SETPIPE_SZ, 4096), 0);
  QueuedWriter w(pipe.write_fd(), 4096, "trace");

  int written = 0;
  auto line = [](int i) { return fmt::format("line {:05d} {}\n", i, std::string(i % 50, '.')); };
  // Fill pipe and queue (about 8 kB, a few hundred lines) until lines are
  // dropped and the writer is stuck on the full pipe.
  while (written < 100000) {
    (void)w.Write(line(written++));
    if (w.Dropped() > 0 && !w.Flush(5ms)) break;
  }
  ASSERT_GT(w.Dropped(), 0u);
  const uint64_t before = w.Dropped();
  for (int i = 0; i < 300; ++i) (void)w.Write(line(written++));  // 11 kB more than the queue holds
  EXPECT_GT(w.Dropped(), before);

  // Reading again makes room: the report comes, then lines written later.
  std::string out;
  std::thread reader([&] { out = pipe.ReadUntil("last\n"); });
  (void)w.Write("after\n");  // may be dropped (then a report counts it)
  EXPECT_TRUE(w.Flush(5s));
  (void)w.Write("last\n");
  reader.join();

  // Each line arrives whole; every gap in the numbering is announced by the
  // reports right before the next line that arrived, and by nothing else.
  // "after" and "last" count as lines number `written` and `written + 1`.
  const std::regex line_re(R"(line (\d{5}) \.*)"), report_re(R"(trace: dropped (\d+) lines)");
  int expect = 0;
  uint64_t since = 0, reported = 0;
  for (const auto& l : SplitLines(out)) {
    std::smatch m;
    if (std::regex_match(l, m, report_re)) {
      since += std::stoull(m[1].str());
      reported += std::stoull(m[1].str());
      continue;
    }
    int n;
    if (std::regex_match(l, m, line_re)) {
      n = std::stoi(m[1].str());
      EXPECT_EQ(l + "\n", line(n));
    } else if (l == "after") {
      n = written;
    } else {
      ASSERT_EQ(l, "last");
      n = written + 1;
    }
    ASSERT_GE(n, expect) << l;
    EXPECT_EQ(static_cast<uint64_t>(n - expect), since) << "gap before " << l;
    since = 0;
    expect = n + 1;
  }
  EXPECT_EQ(expect, written + 2) << out;
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(reported, w.Dropped());
}

// A closed output loses lines, counts them, and never stalls the writer.
TEST(QueuedWriter, FailingOutputCountsLostLines) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  {
    Pipe pipe;
    pipe.CloseRead();
    QueuedWriter w(pipe.write_fd(), 4096, "trace");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.Write("lost\n"));
    EXPECT_TRUE(w.Flush(2s));
    EXPECT_EQ(w.Dropped(), 3u);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(QueuedWriter, WriteAllocatesNothing) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  Pipe pipe;
  QueuedWriter w(pipe.write_fd(), 256 * 1024, "test");
  const std::string line(80, 'x');
  testsupport::StartCountingAllocations();
  for (int i = 0; i < 500; ++i) (void)w.Write(line);  // 40 kB: fits the pipe
  EXPECT_TRUE(w.Flush(2s));
  testsupport::StopCountingAllocations();
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);
}

}  // namespace
}  // namespace logging
