// The handlers of the STUN and TURN methods, called by the dispatch on the
// read loop that received the datagram. Each sends its own answers (error
// responses through sendErrorResponse) and returns the cause of a failure for
// the read loop to log.
//
// Each handler states its order of checks where it makes them. Where a
// handler departs from RFC 5766 (or from RFC 5389, on which it builds), a
// comment marked "Deviation" says how. They are kept on purpose: the answers
// on the wire are this server's established behaviour, which clients and the
// integration tests rely on byte for byte, so changing one is a protocol
// change of its own, not a clean-up.
#pragma once

#include "common/error.h"
#include "stun/message.h"
#include "turn/allocation/allocation.h"
#include "turn/allocation/five_tuple.h"
#include "turn/proto/channel_data.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/request.h"

#include <chrono>

namespace turn::server {

using Handler = common::Error (*)(const Request& r, stun::Message& m);

// The handler for a message's class and method, or "unexpected method: <m>"
// or "unexpected class: <c>".
common::Result<Handler> getMessageHandler(stun::MessageClass c, stun::Method method);

common::Error handleBindingRequest(const Request& r, stun::Message& m);
common::Error handleAllocateRequest(const Request& r, stun::Message& m);
common::Error handleRefreshRequest(const Request& r, stun::Message& m);
common::Error handleCreatePermissionRequest(const Request& r, stun::Message& m);
common::Error handleSendIndication(const Request& r, stun::Message& m);
common::Error handleChannelBindRequest(const Request& r, stun::Message& m);
common::Error handleChannelData(const Request& r, const proto::ChannelData& c);

// The lifetime a request asks for: its LIFETIME when that is below
// `ceiling` (zero included), else the default of 600 s.
std::chrono::nanoseconds allocationLifeTime(const stun::Message& m, std::chrono::nanoseconds ceiling);

// The local address of the socket the request came in on.
inline common::Addr localAddrOf(const Request& r) { return r.LocalAddr.empty() ? r.Conn->LocalAddr() : r.LocalAddr; }

// The five-tuple of the request: its source and the local address of the
// socket it came in on.
inline allocation::FiveTuple fiveTupleOf(const Request& r) {
  return {allocation::ProtocolOf(r.ClientTransport), r.SrcAddr, localAddrOf(r)};
}

// RFC 5766 section 4: a request on an allocation must be signed by the user
// who made it; otherwise 441, and nothing changes. Returns the cause after
// sending the answer, or nothing when the request may go on.
common::Error refuseOtherUser(const Request& r, const stun::Message& m, stun::Method method,
                              const allocation::Allocation& a, const AuthResult& auth);

// Checks a peer address for a request on allocation `a` (in this order): an
// IPv6 peer on an IPv4 relay or the reverse (443, RFC 6156 section 6.2), a
// peer the relay policy denies (403). `port` is checked by the policy only
// when `withPort` (CreatePermission names an IP; the port is not part of a
// permission). Gives the cause and the code, or nothing.
struct PeerRefusal {
  common::Error cause;
  stun::ErrorCode code{};
};
PeerRefusal checkPeer(const allocation::Allocation& a, const common::IP& ip, uint16_t port, bool withPort);

// The cause of dropping or refusing a peer that the relay policy denies:
// "peer <peer> denied by the relay policy".
template <typename Peer>
common::Error deniedPeer(const Peer& peer) {
  return common::Error::Wrapf(errPeerDenied, "peer {} denied by the relay policy", peer);
}
// The same for data the relay drops, which a client can send at will.
template <typename Peer>
common::Error deniedPeer(const Request& r, const Peer& peer) {
  return explained(r, errPeerDenied, "peer {} denied by the relay policy", peer);
}

// Whether `n` bytes of the client's data to a peer are within allocation
// `a`'s rate; when not, counts the drop (rate_limited). The data is dropped
// unanswered and nothing is logged but at debug: the operator set the rate.
inline bool withinRateToPeer(const Request& r, allocation::Allocation& a, size_t n) {
  if (a.WithinRateToPeer(n)) return true;
  r.Log->Debugf("dropped {} bytes from {} to a peer: over the allocation's rate", n, r.SrcAddr);
  if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kRateLimited);
  return false;
}

// Counts the outcome of writing `n` bytes of the client's data to `peer`
// for allocation `a`: relayed (in the allocation's session and the
// metrics, under the family of the relay socket, which is the peer's), or
// dropped because the relay socket's send queue was full.
inline void countRelayedToPeer(const Request& r, allocation::Allocation& a, const common::Addr& peer,
                               const common::IoResult& res, size_t n) {
  const bool relayed = !res.err && res.n == n;
  if (relayed) a.CountedToPeer(n);
  if (!r.Metrics) return;
  if (relayed) {
    r.Metrics->Relayed(a.Origin().Transport, allocation::MetricsFamilyOf(peer.ip), metrics::Direction::kClientToPeer, n);
  } else if (res.err.Is(common::errSendQueueFull)) {
    r.Metrics->Dropped(metrics::Drop::kQueueFull);
  }
}

// What every handler that needs the request's allocation returns when there
// is none; nothing is answered, and the datagram counts as dropped.
inline common::Error noAllocation(const Request& r, const allocation::FiveTuple& t) {
  if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kNoAllocation);
  return explained(r, errNoAllocationFound, "no allocation found for {}:{}", r.SrcAddr, t.DstAddr);
}

}  // namespace turn::server
