// The client side of making TURN allocations over UDP for the load tools:
// Allocate, the long-term credential challenge, and optionally ChannelBind
// to a peer, for many clients at once, each on its own connected socket. The
// requests are signed by the library client's Credentials; this file drives
// many of them without blocking.
#pragma once

#include "sock_addr.h"
#include "stun/stun.h"
#include "turn/client/client.h"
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
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The first transmission counts as a try and tries restart with each request, so an unanswered
// request goes out at roughly 0, 250, ... 1750 ms and is given up about 2 s after the first.
constexpr auto kRetransmit = std::chrono::milliseconds(250);
constexpr int kMaxTries = 8;
// Clients can share one number because a channel binding belongs to an allocation, and each client
// has its own.
constexpr uint16_t kChannel = 0x4000;

// A client moves Challenge, Allocate, then Bind if Options::bind is set, then Done; Failed can
// follow each of the first three. runBurst stops polling a client in Done or Failed.
enum class Step { Challenge, Allocate, Bind, Done, Failed };

struct Client {
  int fd = -1;
  Step step = Step::Challenge;
  // Kept after sending: transmit resends the same bytes, and handle matches answers against its
  // transaction ID.
  stun::Message request;
  Clock::time_point sentAt;
  int tries = 0;
  turn::client::Credentials creds{{}, {}};
};

struct Options {
  sockaddr_in server{};
  std::string user, password;
  bool bind = false;
  stun::XORAddress peer;
};

// The result of send is not checked; the try counts either way, and runBurst sends again after
// kRetransmit.
inline void transmit(Client& c) {
  send(c.fd, c.request.Raw.data(), c.request.Raw.size(), 0);
  c.sentAt = Clock::now();
  ++c.tries;
}

// Builds and sends the request for c.step, so callers set the step first. In Done it sends
// nothing, which lets handle call it after every successful step.
inline void startRequest(Client& c, const Options& o) {
  const auto transport = turn::proto::RequestedTransport(turn::proto::ProtoUDP);
  stun::Error err;
  switch (c.step) {
    case Step::Challenge:
      err = turn::client::BuildUnsignedAllocate(c.request, /*fingerprint=*/true);
      break;
    case Step::Allocate:
      err = c.creds.BuildRequest(c.request, stun::MethodAllocate, transport);
      break;
    case Step::Bind:
      err = c.creds.BuildRequest(c.request, stun::MethodChannelBind, turn::proto::ChannelNumber(kChannel),
                                 turn::proto::PeerAddress(o.peer.IP, o.peer.Port));
      break;
    default:
      return;
  }
  if (err) {
    std::fprintf(stderr, "building a request: %s\n", err.Text().c_str());
    std::exit(1);
  }
  c.tries = 0;
  transmit(c);
}

inline int failures = 0;

inline void fail(Client& c, std::string_view why) {
  if (failures < 5) std::fprintf(stderr, "allocation failed: %.*s\n", int(why.size()), why.data());
  ++failures;
  c.step = Step::Failed;
}

// Moves a client on by one answer.
inline void handle(Client& c, const stun::Message& m, const Options& o) {
  // Drops late answers to an earlier request, such as a second reply caused by a retransmission.
  if (m.TransactionID != c.request.TransactionID) return;
  const bool ok = m.Type.Class == stun::ClassSuccessResponse;
  stun::ErrorCodeAttribute code;
  if (!ok && code.GetFrom(m)) return fail(c, "error answer without ERROR-CODE");
  switch (c.step) {
    case Step::Challenge:
      if (ok) return fail(c, "unauthenticated Allocate succeeded");
      // The 401 is the expected outcome here: Learn takes from it what the signed Allocate needs.
      if (code.Code != stun::CodeUnauthorized || !c.creds.Learn(m)) return fail(c, code.String());
      c.step = Step::Allocate;
      return startRequest(c, o);
    case Step::Allocate:
    case Step::Bind:
      if (!ok) {
        // The step stays the same, so the request is rebuilt with the fresh nonce and gets a full
        // set of tries.
        if (code.Code == stun::CodeStaleNonce && c.creds.Learn(m)) return startRequest(c, o);
        return fail(c, code.String());
      }
      c.step = (c.step == Step::Allocate && o.bind) ? Step::Bind : Step::Done;
      return startRequest(c, o);
    default:
      return;
  }
}

// Runs clients[first, last) until each is done or failed.
inline void runBurst(std::vector<Client>& clients, size_t first, size_t last, const Options& o) {
  std::vector<pollfd> fds;
  std::vector<size_t> index;  // fds[k] belongs to clients[index[k]]
  stun::Message m;
  std::vector<uint8_t> buf(2048);
  for (size_t i = first; i < last; ++i) {
    clients[i].creds = turn::client::Credentials(o.user, o.password, /*fingerprint=*/true);
    startRequest(clients[i], o);
  }
  for (;;) {
    // Rebuilt every round because clients finish at different times; index maps the remaining
    // entries back to their clients.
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
    // The 50 ms limit brings the loop back to the retransmission check even when nothing arrives,
    // so a resend may run about that much late.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      Client& c = clients[index[k]];
      // The sockets are blocking, so without MSG_DONTWAIT one readiness report with no datagram
      // behind it would stall the whole burst.
      ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0 || m.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) continue;
      handle(c, m, o);
    }
  }
}

// A connected UDP socket to the server for each of clients[first, last).
inline bool openSockets(std::vector<Client>& clients, size_t first, size_t last, const sockaddr_in& server) {
  for (size_t i = first; i < last; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting fixes the server as destination, so send and recv need no address, and the kernel
    // filters out datagrams from other sources.
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) return false;
    clients[i].fd = fd;
  }
  return true;
}

}  // namespace bench
