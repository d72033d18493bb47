// udp_load: drives an echo peer through bare_forwarder the way the TURN load
// client drives it through a relay: `-clients` sockets, each sending
// `-messages` datagrams of `-size` bytes, single-threaded, one sendto or
// recv per datagram. Each socket keeps at most `-window` datagrams in flight;
// a socket whose window stays full for `-stall-ms` without an answer counts
// the rest of it as lost and sends on, so loss cannot stop the run. After the
// last datagram it waits up to `-drain-ms` for stragglers. With
// `-interval-ms N` it is paced instead (bench/pacing.h): each socket sends
// one datagram every N ms, the sockets' phases spread over the interval, with
// no window.
//
//   udp_load -target 127.0.0.1:PORT -clients 10 -messages 10000 -size 100 [-window 8]
//            [-interval-ms 20]
//
// It prints one line: "sent=N received=N lost=N seconds=S rate=R", where
// seconds run from the first send to the last answer and rate is answers
// (round trips) per second. Just before the first send it writes "sending"
// to standard error, so that a caller can leave the set-up out of its
// measurements.
#include "pacing.h"
#include "sock_addr.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using bench::parseAddr;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "udp_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Client {
  int fd = -1;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t written_off = 0;  // counted lost after a stall, to reopen the window
  Clock::time_point lastProgress;
  uint64_t inFlight() const { return sent - received - std::min(written_off, sent - received); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string targetText;
  uint64_t clients = 10, messages = 10000, window = 8;
  size_t size = 100;
  int stallMs = 50, drainMs = 500, intervalMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "-target") targetText = v;
    else if (flag == "-clients") clients = std::strtoull(v, nullptr, 10);
    else if (flag == "-messages") messages = std::strtoull(v, nullptr, 10);
    else if (flag == "-size") size = std::strtoul(v, nullptr, 10);
    else if (flag == "-window") window = std::strtoull(v, nullptr, 10);
    else if (flag == "-stall-ms") stallMs = std::atoi(v);
    else if (flag == "-drain-ms") drainMs = std::atoi(v);
    else if (flag == "-interval-ms") intervalMs = std::atoi(v);
    else {
      std::fprintf(stderr, "udp_load: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  sockaddr_in target{};
  if (!parseAddr(targetText, target) || clients == 0 || clients > 10000 || window == 0 || size < 8 ||
      size > 65000 || intervalMs < 0) {
    std::fprintf(stderr,
                 "usage: udp_load -target IP:PORT [-clients 1..10000] [-messages N] [-size 8..65000] "
                 "[-window N] [-stall-ms N] [-drain-ms N] [-interval-ms N]\n");
    return 2;
  }

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<Client> cs(clients);
  for (size_t i = 0; i < cs.size(); ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) die("connect");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    cs[i].fd = fd;
  }

  std::vector<uint8_t> out(size, 0x5a), in(65536);
  const uint64_t total = clients * messages;
  uint64_t sent = 0, received = 0, sendErrors = 0;
  std::fputs("sending\n", stderr);
  const auto start = Clock::now();
  auto lastAnswer = start;
  for (auto& c : cs) c.lastProgress = start;
  const auto readable = [&](Client& c) {
    for (;;) {
      ssize_t got = recv(c.fd, in.data(), in.size(), 0);
      if (got < 0) break;
      ++c.received;
      ++received;
      c.lastProgress = lastAnswer = Clock::now();
    }
  };
  const auto sendOne = [&](Client& c) {
    std::memcpy(out.data(), &c.sent, sizeof c.sent);
    if (send(c.fd, out.data(), out.size(), 0) < 0) {
      if (errno != EAGAIN && errno != ECONNREFUSED) die("send");
      ++sendErrors;
      return false;
    }
    ++c.sent;
    ++sent;
    return true;
  };
  if (intervalMs > 0) {
    const bench::Pacing pacing{clients, messages, std::chrono::milliseconds(intervalMs),
                               std::chrono::milliseconds(drainMs)};
    if (!bench::runPaced(
            ep, pacing, sent, received, [&](size_t i) { sendOne(cs[i]); }, [&](size_t i) { readable(cs[i]); }))
      return 1;
  }
  epoll_event events[256];
  auto drainDeadline = Clock::time_point::max();
  while (intervalMs == 0 && received < total) {
    const auto now = Clock::now();
    if (sent == total) {
      if (drainDeadline == Clock::time_point::max()) drainDeadline = now + std::chrono::milliseconds(drainMs);
      if (now >= drainDeadline) break;
    }
    // Fill every open window, one datagram per socket per round, so that
    // the sockets interleave the way independent clients would.
    for (bool any = true; any;) {
      any = false;
      for (auto& c : cs) {
        if (c.sent == messages) continue;
        if (c.inFlight() >= window) {
          if (now - c.lastProgress > std::chrono::milliseconds(stallMs)) {
            c.written_off = c.sent - c.received;
            c.lastProgress = now;
          } else {
            continue;
          }
        }
        if (sendOne(c)) any = true;
      }
    }
    int n = epoll_wait(ep, events, 256, 5);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) readable(cs[events[i].data.u64]);
  }
  const double seconds = std::chrono::duration<double>(lastAnswer - start).count();
  std::printf("sent=%llu received=%llu lost=%llu seconds=%.4f rate=%.0f send_errors=%llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(sent - std::min(sent, received)), seconds,
              seconds > 0 ? static_cast<double>(received) / seconds : 0.0, static_cast<unsigned long long>(sendErrors));
  return 0;
}
