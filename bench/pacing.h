// The paced sending phase of the load tools: every flow sends one message
// every `interval`, the flows' start phases spread evenly over it (flow i
// starts at i * interval / flows), so the load is as smooth as that many
// independent RTP-like streams: one message every interval / flows. Open
// loop: a message is sent when it is due whatever came back; an overdue
// message (the tool was not scheduled in time) goes at once, so the average
// rate holds. Between sends the tool sleeps in epoll_pwait2 until the next
// due time or the next answer; it never spins.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace bench {

struct Pacing {
  uint64_t flows = 1;
  uint64_t messages = 0;  // per flow
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds drain{0};  // how long to wait for answers after the last send
};

// Runs the phase from now: send(i) sends flow i's next message and counts
// it in `sent` when it went out; readable(i) reads what flow i's socket holds
// and counts it in `received`. Returns once everything sent has been
// answered or `drain` after the last send. The epoll set holds the flows'
// sockets with the flow index in data.u64. False when epoll fails.
template <class Send, class Readable>
bool runPaced(int ep, const Pacing& p, const uint64_t& sent, const uint64_t& received, Send&& send,
              Readable&& readable) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::nanoseconds;
  const uint64_t total = p.flows * p.messages;
  const auto start = Clock::now();
  const int64_t step = nanoseconds(p.interval).count();
  const auto flows = static_cast<int64_t>(p.flows);
  const auto due = [&](uint64_t k) {  // the k-th message over all flows
    const auto n = static_cast<int64_t>(k);
    return start + nanoseconds(step * (n / flows) + step * (n % flows) / flows);
  };
  uint64_t next = 0;
  auto drainDeadline = Clock::time_point::max();
  epoll_event events[256];
  for (;;) {
    auto now = Clock::now();
    for (; next < total && due(next) <= now; ++next) send(static_cast<size_t>(next % p.flows));
    Clock::time_point wake;
    if (next < total) {
      wake = due(next);
    } else {
      if (received >= sent) return true;
      if (drainDeadline == Clock::time_point::max()) drainDeadline = now + p.drain;
      if (now >= drainDeadline) return true;
      wake = drainDeadline;
    }
    now = Clock::now();
    const auto ns = wake > now ? std::chrono::duration_cast<nanoseconds>(wake - now).count() : 0;
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int n = epoll_pwait2(ep, events, 256, &timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_pwait2");
      return false;
    }
    for (int k = 0; k < n; ++k) readable(static_cast<size_t>(events[k].data.u64));
  }
}

}  // namespace bench
