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
#include "stun/hmac/hmac.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRetransmit = 250ms;
constexpr int kMaxTries = 8;
constexpr uint16_t kChannel = 0x4000;

bool parseAddr(std::string_view text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string ip(text.substr(0, colon));
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(std::string(text.substr(colon + 1)).c_str())));
  return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

enum class Step { Challenge, Allocate, Bind, Done, Failed };

struct Client {
  int fd = -1;
  Step step = Step::Challenge;
  stun::Message request;
  Clock::time_point sentAt;
  int tries = 0;
  std::string realm, nonce;
  std::vector<uint8_t> key;
};

struct Options {
  sockaddr_in server{};
  std::string user, password;
  bool bind = false;
  stun::XORAddress peer;
};

void transmit(Client& c) {
  send(c.fd, c.request.Raw.data(), c.request.Raw.size(), 0);
  c.sentAt = Clock::now();
  ++c.tries;
}

void startRequest(Client& c, const Options& o) {
  const auto transport = turn::proto::RequestedTransport(turn::proto::ProtoUDP);
  stun::Error err;
  switch (c.step) {
    case Step::Challenge:
      err = c.request.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest), transport,
                            stun::Fingerprint);
      break;
    case Step::Allocate:
      err = c.request.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest), transport,
                            stun::Username(o.user), stun::Realm(c.realm), stun::Nonce(c.nonce),
                            stun::MessageIntegrity(c.key), stun::Fingerprint);
      break;
    case Step::Bind:
      err = c.request.Build(stun::TransactionID, stun::NewType(stun::MethodChannelBind, stun::ClassRequest),
                            turn::proto::ChannelNumber(kChannel), turn::proto::PeerAddress(o.peer.IP, o.peer.Port),
                            stun::Username(o.user), stun::Realm(c.realm), stun::Nonce(c.nonce),
                            stun::MessageIntegrity(c.key), stun::Fingerprint);
      break;
    default:
      return;
  }
  if (err) {
    std::fprintf(stderr, "alloc_client: building a request: %s\n", err.Text().c_str());
    std::exit(1);
  }
  c.tries = 0;
  transmit(c);
}

// Takes the realm and nonce of a challenge; false if it has none.
bool learn(Client& c, const stun::Message& m, const Options& o) {
  stun::Realm realm;
  stun::Nonce nonce;
  if (realm.GetFrom(m) || nonce.GetFrom(m)) return false;
  if (c.realm != realm.Value) {
    c.realm = realm.Value;
    const auto digest = stun::hmac::MD5(bytes(o.user + ":" + c.realm + ":" + o.password));
    c.key.assign(digest.begin(), digest.end());
  }
  c.nonce = nonce.Value;
  return true;
}

int failures = 0;

void fail(Client& c, std::string_view why) {
  if (failures < 5) std::fprintf(stderr, "alloc_client: allocation failed: %.*s\n", int(why.size()), why.data());
  ++failures;
  c.step = Step::Failed;
}

// Moves a client on by one answer.
void handle(Client& c, const stun::Message& m, const Options& o) {
  if (m.TransactionID != c.request.TransactionID) return;
  const bool ok = m.Type.Class == stun::ClassSuccessResponse;
  stun::ErrorCodeAttribute code;
  if (!ok && code.GetFrom(m)) return fail(c, "error answer without ERROR-CODE");
  switch (c.step) {
    case Step::Challenge:
      if (ok) return fail(c, "unauthenticated Allocate succeeded");
      if (code.Code != stun::CodeUnauthorized || !learn(c, m, o)) return fail(c, code.String());
      c.step = Step::Allocate;
      return startRequest(c, o);
    case Step::Allocate:
    case Step::Bind:
      if (!ok) {
        if (code.Code == stun::CodeStaleNonce && learn(c, m, o)) return startRequest(c, o);
        return fail(c, code.String());
      }
      c.step = (c.step == Step::Allocate && o.bind) ? Step::Bind : Step::Done;
      return startRequest(c, o);
    default:
      return;
  }
}

// Runs clients[first, last) until each is done or failed.
void runBurst(std::vector<Client>& clients, size_t first, size_t last, const Options& o) {
  std::vector<pollfd> fds;
  std::vector<size_t> index;  // fds[k] belongs to clients[index[k]]
  stun::Message m;
  std::vector<uint8_t> buf(2048);
  for (size_t i = first; i < last; ++i) startRequest(clients[i], o);
  for (;;) {
    fds.clear();
    index.clear();
    for (size_t i = first; i < last; ++i) {
      Client& c = clients[i];
      if (c.step == Step::Done || c.step == Step::Failed) continue;
      if (Clock::now() - c.sentAt >= kRetransmit) {
        if (c.tries >= kMaxTries) {
          fail(c, "no answer");
          continue;
        }
        transmit(c);
      }
      fds.push_back({c.fd, POLLIN, 0});
      index.push_back(i);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      Client& c = clients[index[k]];
      ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0 || m.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) continue;
      handle(c, m, o);
    }
  }
}

void waitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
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
      for (size_t i = next; i < last; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&o.server), sizeof o.server) < 0) {
          std::perror("alloc_client: socket");
          return 1;
        }
        clients[i].fd = fd;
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
