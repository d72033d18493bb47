// bare_forwarder: the reference point for the relay's throughput. A
// single-threaded UDP forwarder with no protocol at all: each client source
// address gets its own relay socket, connected to one fixed peer; a datagram
// from a client goes out of its relay socket unchanged, and a datagram the
// peer sends back to that relay socket goes to the client from the listening
// socket. One recvfrom and one sendto per datagram, level-triggered epoll,
// no batching, no threads: what the relay does, minus everything TURN adds.
//
//   bare_forwarder -peer 127.0.0.1:PORT [-port 0] [-buffer 4194304] [-max-clients 4096]
//
// It prints "listening 127.0.0.1:<port>" on standard output once ready, and
// its counters on standard error when SIGINT or SIGTERM ends it.
#include "sock_addr.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using bench::parseAddr;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bare_forwarder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

uint64_t addrKey(const sockaddr_in& a) {
  return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

void setBuffers(int fd, int bytes) {
  if (bytes <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int udpSocket(int buffer) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  setBuffers(fd, buffer);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string peerText;
  int port = 0;
  int buffer = 4 << 20;
  size_t maxClients = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-peer") peerText = argv[i + 1];
    else if (flag == "-port") port = std::atoi(argv[i + 1]);
    else if (flag == "-buffer") buffer = std::atoi(argv[i + 1]);
    else if (flag == "-max-clients") maxClients = static_cast<size_t>(std::atol(argv[i + 1]));
    else {
      std::fprintf(stderr, "bare_forwarder: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  sockaddr_in peer{};
  if (!parseAddr(peerText, peer)) {
    std::fprintf(stderr, "usage: bare_forwarder -peer IP:PORT [-port N] [-buffer BYTES] [-max-clients N]\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sigfd < 0) die("signalfd");

  int listener = udpSocket(buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) die("bind");
  socklen_t len = sizeof local;
  getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  };
  watch(listener);
  watch(sigfd);

  std::unordered_map<uint64_t, int> relayOf;  // client address -> relay socket
  std::vector<sockaddr_in> clientOf;          // relay socket -> client address
  uint64_t toPeer = 0, toClient = 0, sendErrors = 0, refused = 0;

  std::printf("listening 127.0.0.1:%u\n", ntohs(local.sin_port));
  std::fflush(stdout);

  alignas(16) static uint8_t buf[65536];
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == sigfd) {
        std::fprintf(stderr, "bare_forwarder: clients=%zu to_peer=%llu to_client=%llu send_errors=%llu refused=%llu\n",
                     relayOf.size(), static_cast<unsigned long long>(toPeer),
                     static_cast<unsigned long long>(toClient), static_cast<unsigned long long>(sendErrors),
                     static_cast<unsigned long long>(refused));
        return 0;
      }
      // Drain the socket: one recvfrom and one send per datagram.
      for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) break;  // EAGAIN, or an ICMP error from the peer: read again on the next wake-up
        if (fd == listener) {
          auto [it, fresh] = relayOf.try_emplace(addrKey(from), -1);
          if (fresh) {
            if (relayOf.size() > maxClients) {
              relayOf.erase(it);
              ++refused;
              continue;
            }
            int relay = udpSocket(buffer);
            if (connect(relay, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) die("connect");
            if (clientOf.size() <= static_cast<size_t>(relay)) clientOf.resize(static_cast<size_t>(relay) + 1);
            clientOf[static_cast<size_t>(relay)] = from;
            watch(relay);
            it->second = relay;
          }
          if (send(it->second, buf, static_cast<size_t>(got), 0) < 0) ++sendErrors;
          else ++toPeer;
        } else {
          const sockaddr_in& client = clientOf[static_cast<size_t>(fd)];
          if (sendto(listener, buf, static_cast<size_t>(got), 0, reinterpret_cast<const sockaddr*>(&client),
                     sizeof client) < 0)
            ++sendErrors;
          else
            ++toClient;
        }
      }
    }
  }
}
