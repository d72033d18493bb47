// turn_load: the load of bench/udp_load, through a TURN server. Every client
// makes an allocation with long-term credentials and binds channel 0x4000 to
// the echo peer (bursts of 20, as alloc_client does); then each sends
// `-messages` payloads of `-size` bytes as ChannelData, or with -send as Send
// indications, keeping at most `-window` in flight, and counts what comes
// back (ChannelData or Data indications). The sending phase is the same loop
// as udp_load's, so the bare forwarder's figure and a server's compare
// directly; so is its paced mode, `-interval-ms N` (bench/pacing.h).
//
//   turn_load -server 127.0.0.1:3478 -user U -password P -peer 127.0.0.1:PORT
//             [-clients 10] [-messages 10000] [-size 100] [-window 32] [-send] [-interval-ms 20]
//
// It prints one line: "sent=N received=N lost=N seconds=S rate=R", seconds
// from the first payload sent to the last answer, rate in answers (round
// trips) per second. Once the allocations are made, just before the first
// payload, it writes "sending" to standard error.
#include "pacing.h"
#include "turn_client.h"

#include "turn/proto/channel_data.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace bench;
  Options o;
  std::string serverText, peerText;
  uint64_t clients = 10, messages = 10000, window = 32;
  size_t size = 100;
  bool sendMode = false;
  int stallMs = 50, drainMs = 500, intervalMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-send") {
      sendMode = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (flag == "-server") serverText = v;
    else if (flag == "-user") o.user = v;
    else if (flag == "-password") o.password = v;
    else if (flag == "-peer") peerText = v;
    else if (flag == "-clients") clients = std::strtoull(v, nullptr, 10);
    else if (flag == "-messages") messages = std::strtoull(v, nullptr, 10);
    else if (flag == "-size") size = std::strtoul(v, nullptr, 10);
    else if (flag == "-window") window = std::strtoull(v, nullptr, 10);
    else if (flag == "-stall-ms") stallMs = std::atoi(v);
    else if (flag == "-drain-ms") drainMs = std::atoi(v);
    else if (flag == "-interval-ms") intervalMs = std::atoi(v);
    else {
      std::fprintf(stderr, "turn_load: unknown flag %s\n", flag.data());
      return 2;
    }
  }
  sockaddr_in peer{};
  if (!parseAddr(serverText, o.server) || !parseAddr(peerText, peer) || o.user.empty() || clients == 0 ||
      clients > 10000 || window == 0 || size == 0 || size > 1400 || intervalMs < 0) {
    std::fprintf(stderr,
                 "usage: turn_load -server IP:PORT -user U -password P -peer IP:PORT [-clients 1..10000] "
                 "[-messages N] [-size 1..1400] [-window N] [-send] [-interval-ms N]\n");
    return 2;
  }
  const auto ip = ntohl(peer.sin_addr.s_addr);
  o.peer.IP = common::IP::V4(uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip));
  o.peer.Port = ntohs(peer.sin_port);
  o.bind = true;

  std::vector<Client> cs(clients);
  for (size_t next = 0; next < cs.size(); next += 20) {
    const size_t last = std::min(cs.size(), next + 20);
    if (!openSockets(cs, next, last, o.server)) {
      std::perror("turn_load: socket");
      return 1;
    }
    runBurst(cs, next, last, o);
  }
  if (failures) {
    std::fprintf(stderr, "turn_load: %d allocations failed\n", failures);
    return 1;
  }

  // The payload each client sends, framed once: ChannelData, or a Send
  // indication (the same transaction ID every time; indications have no
  // answers to match).
  const std::vector<uint8_t> payload(size, 0x5a);
  std::vector<uint8_t> frame;
  if (sendMode) {
    stun::Message m;
    if (m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                turn::proto::PeerAddress(o.peer.IP, o.peer.Port), turn::proto::Data(payload), stun::Fingerprint)) {
      std::fprintf(stderr, "turn_load: building a Send indication failed\n");
      return 1;
    }
    frame = m.Raw;
  } else {
    turn::proto::ChannelData c;
    c.Number = kChannel;
    c.Data = payload;
    c.Encode();
    frame.assign(c.Raw.begin(), c.Raw.end());
  }

  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < cs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  struct Flow {
    uint64_t sent = 0, received = 0, writtenOff = 0;
    Clock::time_point lastProgress;
    uint64_t inFlight() const { return sent - received - std::min(writtenOff, sent - received); }
  };
  std::vector<Flow> flows(cs.size());
  std::vector<uint8_t> in(65536);
  const uint64_t total = clients * messages;
  uint64_t sent = 0, received = 0, sendErrors = 0;
  std::fputs("sending\n", stderr);
  const auto start = Clock::now();
  auto lastAnswer = start;
  for (auto& f : flows) f.lastProgress = start;
  const auto sendOne = [&](size_t i) {
    if (send(cs[i].fd, frame.data(), frame.size(), MSG_DONTWAIT) < 0) {
      ++sendErrors;
      return false;
    }
    ++flows[i].sent;
    ++sent;
    return true;
  };
  const auto readable = [&](size_t i) {
    while (recv(cs[i].fd, in.data(), in.size(), MSG_DONTWAIT) >= 0) {
      ++flows[i].received;
      ++received;
      flows[i].lastProgress = lastAnswer = Clock::now();
    }
  };
  if (intervalMs > 0) {
    const Pacing pacing{clients, messages, std::chrono::milliseconds(intervalMs), std::chrono::milliseconds(drainMs)};
    if (!runPaced(ep, pacing, sent, received, sendOne, readable)) return 1;
  }
  auto drainDeadline = Clock::time_point::max();
  epoll_event events[256];
  while (intervalMs == 0 && received < total) {
    const auto now = Clock::now();
    if (sent == total) {
      if (drainDeadline == Clock::time_point::max()) drainDeadline = now + std::chrono::milliseconds(drainMs);
      if (now >= drainDeadline) break;
    }
    for (bool any = true; any;) {
      any = false;
      for (size_t i = 0; i < cs.size(); ++i) {
        Flow& f = flows[i];
        if (f.sent == messages) continue;
        if (f.inFlight() >= window) {
          if (now - f.lastProgress <= std::chrono::milliseconds(stallMs)) continue;
          f.writtenOff = f.sent - f.received;
          f.lastProgress = now;
        }
        if (sendOne(i)) any = true;
      }
    }
    int n = epoll_wait(ep, events, 256, 5);
    for (int k = 0; k < n; ++k) readable(events[k].data.u64);
  }
  const double seconds = std::chrono::duration<double>(lastAnswer - start).count();
  std::printf("sent=%llu received=%llu lost=%llu seconds=%.4f rate=%.0f send_errors=%llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(sent - std::min(sent, received)), seconds,
              seconds > 0 ? static_cast<double>(received) / seconds : 0.0,
              static_cast<unsigned long long>(sendErrors));
  return 0;
}
