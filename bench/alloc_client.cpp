// alloc_client: makes many TURN allocations over UDP with long-term
// credentials, one per source port, in small bursts, and keeps them open so
// that the server's memory and descriptors can be read while they live.
//
//   alloc_client -server 127.0.0.1:3478 -user U -password P -count 10000
//                [-burst 20] [-checkpoints 100,1000,10000] [-peer 127.0.0.1:PORT]
//
// Each client sends an Allocate, answers the 401 (or a 438) challenge with
// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY, and, with -peer, binds
// channel 0x4000 to the peer (which also installs a permission), as a real
// client would before relaying. Requests are retransmitted every 250 ms, up
// to 8 times. A burst finishes before the next one starts.
//
// At each checkpoint it prints "reached <allocations> seconds=<s> failed=<n>"
// (seconds spent making allocations so far) and waits for a line on standard
// input before it goes on; after the last one it waits for a line (or end of
// input) and exits, closing every socket.
#include "turn_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

void waitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench;
  Options o;
  std::string serverText, peerText;
  size_t count = 100, burst = 20;
  std::vector<size_t> checkpoints;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "-server") serverText = v;
    else if (flag == "-user") o.user = v;
    else if (flag == "-password") o.password = v;
    else if (flag == "-count") count = std::strtoul(v, nullptr, 10);
    else if (flag == "-burst") burst = std::max<size_t>(1, std::strtoul(v, nullptr, 10));
    else if (flag == "-peer") peerText = v;
    else if (flag == "-checkpoints") {
      for (const char* p = v; *p;) {
        char* end = nullptr;
        checkpoints.push_back(std::strtoul(p, &end, 10));
        p = (*end == ',') ? end + 1 : end;
        if (end == p && *p) break;
      }
    } else {
      std::fprintf(stderr, "alloc_client: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!parseAddr(serverText, o.server) || o.user.empty()) {
    std::fprintf(stderr,
                 "usage: alloc_client -server IP:PORT -user U -password P [-count N] [-burst N] "
                 "[-checkpoints N,N,...] [-peer IP:PORT]\n");
    return 2;
  }
  if (!peerText.empty()) {
    sockaddr_in peer{};
    if (!parseAddr(peerText, peer)) {
      std::fprintf(stderr, "alloc_client: bad -peer %s\n", peerText.c_str());
      return 2;
    }
    const auto ip = ntohl(peer.sin_addr.s_addr);
    o.peer.IP = common::IP::V4(uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip));
    o.peer.Port = ntohs(peer.sin_port);
    o.bind = true;
  }
  checkpoints.push_back(count);
  std::sort(checkpoints.begin(), checkpoints.end());
  checkpoints.erase(std::unique(checkpoints.begin(), checkpoints.end()), checkpoints.end());
  std::erase_if(checkpoints, [&](size_t cp) { return cp > count; });

  std::vector<Client> clients(count);
  Clock::duration making{};  // time spent making allocations, waits excluded
  size_t made = 0, next = 0;
  for (size_t cp : checkpoints) {
    const auto start = Clock::now();
    while (next < cp) {
      const size_t last = std::min(cp, next + burst);
      if (!openSockets(clients, next, last, o.server)) {
        std::perror("alloc_client: socket");
        return 1;
      }
      runBurst(clients, next, last, o);
      for (size_t i = next; i < last; ++i) made += clients[i].step == Step::Done;
      next = last;
    }
    making += Clock::now() - start;
    std::printf("reached %zu seconds=%.3f failed=%d\n", made, std::chrono::duration<double>(making).count(), failures);
    std::fflush(stdout);
    waitForLine();
  }
  return failures == 0 ? 0 : 1;
}
