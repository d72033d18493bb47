// ChannelBind and ChannelData (RFC 5766 section 11).
#include "stun/attributes.h"
#include "turn/allocation/channel_bind.h"
#include "turn/allocation/errors.h"
#include "turn/proto/attributes.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"

namespace turn::server {

// The allocation is looked up before the credentials are checked: a client
// without one gets no answer at all, not even a challenge, so strangers
// cannot make the server issue nonces. Deviation: RFC 5766 section 4 checks
// the credentials first and answers a missing allocation with 437.
//
// Then the owner (441, RFC 5766 section 4) and, as in RFC 5766 section 11.2:
// CHANNEL-NUMBER missing, malformed or outside 0x4000-0x7FFF (400),
// XOR-PEER-ADDRESS missing or malformed (400), another address family than
// the relay's (443, RFC 6156), a peer the relay policy denies (403), a
// number or peer already bound otherwise (400), and no room for a new
// binding or for the peer's permission (508).
common::Error handleChannelBindRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received ChannelBindRequest from {}", r.SrcAddr);

  const allocation::FiveTuple fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  AuthResult auth = authenticateRequest(r, m, stun::MethodChannelBind);
  if (!auth.ok) return auth.err;
  if (common::Error err = refuseOtherUser(r, m, stun::MethodChannelBind, *a, auth)) return err;

  proto::ChannelNumber number;
  if (common::Error err = number.GetFrom(m)) {
    return sendErrorResponse(r, m, stun::MethodChannelBind, stun::CodeBadRequest, err);
  }
  // Frames on a number outside the range are not ChannelData, so a binding
  // there could never carry data; it would only take room.
  if (!number.Valid()) {
    return sendErrorResponse(
        r, m, stun::MethodChannelBind, stun::CodeBadRequest,
        common::Error::Wrapf(errInvalidChannelNumber, "channel number {:#x} outside 0x4000-0x7FFF",
                             static_cast<uint16_t>(number)));
  }
  proto::PeerAddress peer;
  if (common::Error err = peer.GetFrom(m)) {
    return sendErrorResponse(r, m, stun::MethodChannelBind, stun::CodeBadRequest, err);
  }
  if (PeerRefusal no = checkPeer(*a, peer.IP, peer.Port, true); no.cause) {
    return sendErrorResponse(r, m, stun::MethodChannelBind, no.code, no.cause);
  }

  r.Log->Debugf("binding channel {} to {}:{}", static_cast<uint16_t>(number), peer.IP, peer.Port);
  auto bind = allocation::NewChannelBind(number, common::Addr::UDP(peer.IP, peer.Port), r.Log);
  const auto lifetime = std::chrono::duration_cast<common::Timer::Duration>(r.ChannelBindTimeout);
  if (common::Error err = a->AddChannelBind(std::move(bind), lifetime)) {
    const bool full = err == allocation::errTooManyChannelBindings || err == allocation::errTooManyPermissions;
    const auto code = full ? stun::CodeInsufficientCapacity : stun::CodeBadRequest;
    return sendErrorResponse(r, m, stun::MethodChannelBind, code, err);
  }

  return sendResponse(r, buildMsg(m.TransactionID, stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse),
                                  auth.key));
}

// Only the binding is consulted: data on a bound channel reaches the peer
// also after the peer's permission has expired. Nothing is ever answered;
// data beyond the allocation's rate is dropped, counted but not logged.
common::Error handleChannelData(const Request& r, const proto::ChannelData& c) {
  r.Log->Debugf("received ChannelData from {}", r.SrcAddr);

  const allocation::FiveTuple fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  auto bind = a->GetChannelByNumber(c.Number);
  if (!bind) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kNoPermission);
    return explained(r, errNoSuchChannelBind, "no channel bind found for {:x}", static_cast<uint16_t>(c.Number));
  }
  // ChannelBind refuses denied peers; checked again per frame (one cheap
  // test) so that no binding can ever carry data to one.
  if (!a->PeerAllowed(bind->Peer)) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kDeniedPeer);
    return deniedPeer(r, bind->Peer);
  }
  // Only after a Refresh ended one relay of a dual allocation can a binding
  // outlive the relay of its peer's family.
  common::PacketConn* relay = a->RelaySocketFor(bind->Peer);
  if (!relay) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kNoPermission);
    return explained(r, errPeerFamilyMismatch, "no relay of the family of {} for channel {:x}", bind->Peer,
                     static_cast<uint16_t>(c.Number));
  }
  if (!withinRateToPeer(r, *a, c.Data.size())) return {};

  const common::IoResult res = relay->WriteTo(c.Data, bind->Peer);
  countRelayedToPeer(r, *a, bind->Peer, res, c.Data.size());
  if (res.err) return common::Error::Wrapf(errFailedWriteSocket, "failed writing to socket: {}", res.err);
  if (res.n != c.Data.size()) {
    return common::Error::Wrapf(errShortWrite, "packet write smaller than packet {} != {} (expected)", res.n,
                                c.Data.size());
  }
  return {};
}

}  // namespace turn::server
