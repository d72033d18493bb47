// Refresh, CreatePermission and Send indication (RFC 5766 sections 7, 9, 10).
#include "stun/attributes.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/permission.h"
#include "turn/proto/attributes.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"

#include <optional>
#include <unordered_set>

namespace turn::server {

// Credentials first, then the allocation, then its owner (441), as in RFC
// 5766 section 4. Unlike CreatePermission and ChannelBind, a Refresh is
// answered also without an allocation (a deletion), so the lookup cannot
// come first.
//
// Deviation: without an allocation RFC 5766 sections 4 and 7.2 answer 437.
// Here a deletion (lifetime 0) succeeds whether or not one exists, and any
// other Refresh without one is not answered.
common::Error handleRefreshRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received RefreshRequest from {}", r.SrcAddr);

  AuthResult auth = authenticateRequest(r, m, stun::MethodRefresh);
  if (!auth.ok) return auth.err;

  const auto lifetime = allocationLifeTime(m, r.MaxAllocationLifetime);
  const auto fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  // RFC 8656 section 8: a Refresh may name the family of the relay it
  // renews or deletes; naming one the allocation has no relay of is a
  // mismatch (443). Without it, the Refresh is for every relay.
  std::optional<proto::AddressFamily> family;
  if (a) {
    if (common::Error err = refuseOtherUser(r, m, stun::MethodRefresh, *a, auth)) return err;
    if (m.Contains(proto::AttrRequestedAddressFamily)) {
      proto::RequestedAddressFamily requested;
      if (requested.GetFrom(m)) {
        return sendErrorResponse(r, m, stun::MethodRefresh, stun::CodeBadRequest, errMalformedAddressFamily);
      }
      if (!a->HasRelay(requested.Family)) {
        return sendErrorResponse(r, m, stun::MethodRefresh, stun::CodePeerAddrFamilyMismatch,
                                 errRefreshFamilyNotAllocated);
      }
      family = requested.Family;
    }
  }
  if (lifetime != std::chrono::nanoseconds::zero()) {
    if (!a) return noAllocation(r, fiveTuple);
    // Permissions and channel bindings keep their own timers.
    const auto renewed = std::chrono::duration_cast<common::Timer::Duration>(lifetime);
    if (family) {
      a->RefreshRelay(*family, renewed);
    } else {
      a->Refresh(renewed);
    }
  } else if (family) {
    r.AllocationManager->DeleteRelay(fiveTuple, *family);
  } else {
    r.AllocationManager->DeleteAllocation(fiveTuple);
  }

  const proto::Lifetime lifetimeAttr(lifetime);
  return sendResponse(r, buildMsg(m.TransactionID, stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse),
                                  lifetimeAttr, auth.key));
}

// The allocation is looked up before the credentials are checked, for the
// reason given at handleChannelBindRequest: a client without one gets no
// answer, not even a challenge. Deviation: RFC 5766 section 4 checks the
// credentials first and answers a missing allocation with 437.
//
// Then, as RFC 5766 section 9.2 asks, the request is all or nothing: every
// XOR-PEER-ADDRESS is checked before any permission is installed. The first
// failing address decides the answer: malformed 400, another address family
// than the relay's 443 (RFC 6156), denied by the relay policy 403; without
// any XOR-PEER-ADDRESS 400; more permissions than the allocation may hold
// 508.
common::Error handleCreatePermissionRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received CreatePermission from {}", r.SrcAddr);

  const auto fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  AuthResult auth = authenticateRequest(r, m, stun::MethodCreatePermission);
  if (!auth.ok) return auth.err;
  if (common::Error err = refuseOtherUser(r, m, stun::MethodCreatePermission, *a, auth)) return err;

  // The IPs that would get a new permission, for the capacity check. Their
  // number is bounded by the message size.
  std::unordered_set<common::IP> fresh;
  size_t peers = 0;
  stun::ErrorCode code = stun::CodeBadRequest;
  common::Error refused = m.ForEach(stun::AttrXORPeerAddress, [&](stun::Message& msg) -> common::Error {
    proto::PeerAddress peer;
    if (common::Error err = peer.GetFrom(msg)) return err;
    if (PeerRefusal no = checkPeer(*a, peer.IP, peer.Port, false); no.cause) {
      code = no.code;
      return no.cause;
    }
    ++peers;
    if (!a->GetPermission(common::Addr::UDP(peer.IP, peer.Port))) fresh.insert(peer.IP);
    return {};
  });
  if (!refused && peers == 0) refused = errNoPeerAddress;
  if (!refused && a->PermissionCount() + fresh.size() > allocation::kMaxPermissions) {
    code = stun::CodeInsufficientCapacity;
    refused = allocation::errTooManyPermissions;
  }
  if (refused) return sendErrorResponse(r, m, stun::MethodCreatePermission, code, refused);

  // RFC 5766 section 8: a permission covers every port of the peer's IP.
  common::Error installErr = m.ForEach(stun::AttrXORPeerAddress, [&](stun::Message& msg) -> common::Error {
    proto::PeerAddress peer;
    if (common::Error err = peer.GetFrom(msg)) return err;
    r.Log->Debugf("adding permission for {}:{}", peer.IP, peer.Port);
    return a->AddPermission(allocation::NewPermission(common::Addr::UDP(peer.IP, peer.Port), r.Log));
  });
  // Only this read loop adds permissions to the allocation, so what was
  // checked above still holds.
  if (installErr) return sendErrorResponse(r, m, stun::MethodCreatePermission, stun::CodeServerError, installErr);

  return sendResponse(r, buildMsg(m.TransactionID,
                                  stun::NewType(stun::MethodCreatePermission, stun::ClassSuccessResponse), auth.key));
}

// Send indications are neither authenticated nor answered (RFC 5766 section
// 10.2): without an allocation, DATA, XOR-PEER-ADDRESS, a peer the relay
// policy allows or a permission for the peer's IP the indication is dropped,
// and only the read loop logs why. DATA beyond the allocation's rate is
// dropped too, counted but not logged.
common::Error handleSendIndication(const Request& r, stun::Message& m) {
  r.Log->Debugf("received SendIndication from {}", r.SrcAddr);

  const auto fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  proto::Data data;
  proto::PeerAddress peer;
  if (common::Error err = data.GetFrom(m); err || (err = peer.GetFrom(m))) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kMalformed);
    return err;
  }

  const common::Addr peerAddr = common::Addr::UDP(peer.IP, peer.Port);
  // A permission for the server's own IP does not open its listening ports.
  if (!a->PeerAllowed(peerAddr)) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kDeniedPeer);
    return deniedPeer(r, peerAddr);
  }
  if (!a->GetPermission(peerAddr)) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kNoPermission);
    return explained(r, errNoPermission, "unable to handle send-indication, no permission added: {}", peerAddr);
  }
  // Only after a Refresh ended one relay of a dual allocation can a
  // permission outlive the relay of its family.
  common::PacketConn* relay = a->RelaySocketFor(peerAddr);
  if (!relay) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kNoPermission);
    return explained(r, errPeerFamilyMismatch, "unable to handle send-indication, no relay of the family of {}",
                     peerAddr);
  }
  if (!withinRateToPeer(r, *a, data.Value.size())) return {};

  const common::IoResult res = relay->WriteTo(data.Value, peerAddr);
  countRelayedToPeer(r, *a, peerAddr, res, data.Value.size());
  if (res.n != data.Value.size()) {
    return common::Error::Wrapf(errShortWrite, "packet write smaller than packet {} != {} (expected) err: {}", res.n,
                                data.Value.size(), res.err ? res.err.Text() : std::string("<nil>"));
  }
  return res.err;
}

}  // namespace turn::server
