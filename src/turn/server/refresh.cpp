// Refresh, CreatePermission and Send indication (RFC 5766 sections 7, 9, 10).
#include "stun/attributes.h"
#include "turn/allocation/permission.h"
#include "turn/proto/attributes.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"

namespace turn::server {

// Credentials first, then the allocation (RFC 5766 section 4). Unlike
// CreatePermission and ChannelBind, a Refresh is answered also without an
// allocation (a deletion), so the lookup cannot come first.
//
// Deviation: without an allocation RFC 5766 sections 4 and 7.2 answer 437.
// Here a deletion (lifetime 0) succeeds whether or not one exists, and any
// other Refresh without one is not answered.
common::Error handleRefreshRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received RefreshRequest from {}", r.SrcAddr);

  AuthResult auth = authenticateRequest(r, m, stun::MethodRefresh);
  if (!auth.ok) return auth.err;

  const auto lifetime = allocationLifeTime(m);
  const auto fiveTuple = fiveTupleOf(r);
  if (lifetime != std::chrono::nanoseconds::zero()) {
    auto a = r.AllocationManager->GetAllocation(fiveTuple);
    if (!a) return noAllocation(r, fiveTuple);
    // Permissions and channel bindings keep their own timers.
    a->Refresh(std::chrono::duration_cast<common::Timer::Duration>(lifetime));
  } else {
    r.AllocationManager->DeleteAllocation(fiveTuple);
  }

  const proto::Lifetime lifetimeAttr(lifetime);
  return buildAndSend(*r.Conn, r.SrcAddr, r.Buffers.out,
                      buildMsg(m.TransactionID, stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse),
                               lifetimeAttr, auth.key));
}

// The allocation is looked up before the credentials are checked, for the
// reason given at handleChannelBindRequest: a client without one gets no
// answer, not even a challenge. Deviation: RFC 5766 section 4 checks the
// credentials first and answers a missing allocation with 437.
common::Error handleCreatePermissionRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received CreatePermission from {}", r.SrcAddr);

  const auto fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  AuthResult auth = authenticateRequest(r, m, stun::MethodCreatePermission);
  if (!auth.ok) return auth.err;

  // RFC 5766 section 8: a permission covers every port of the peer's IP.
  int added = 0;
  common::Error walkErr = m.ForEach(stun::AttrXORPeerAddress, [&](stun::Message& msg) -> common::Error {
    proto::PeerAddress peer;
    if (common::Error err = peer.GetFrom(msg)) return err;
    r.Log->Debugf("adding permission for {}:{}", peer.IP, peer.Port);
    a->AddPermission(allocation::NewPermission(common::Addr::UDP(peer.IP, peer.Port), r.Log));
    ++added;
    return {};
  });
  if (walkErr) added = 0;

  // Deviation: with no XOR-PEER-ADDRESS, or a malformed one, RFC 5766 section
  // 9.2 answers 400 and installs nothing. Here the permissions before the
  // malformed attribute stay, and the answer is of the error class but
  // carries only MESSAGE-INTEGRITY, no ERROR-CODE.
  const auto cls = added > 0 ? stun::ClassSuccessResponse : stun::ClassErrorResponse;
  return buildAndSend(*r.Conn, r.SrcAddr, r.Buffers.out,
                      buildMsg(m.TransactionID, stun::NewType(stun::MethodCreatePermission, cls), auth.key));
}

// Send indications are neither authenticated nor answered (RFC 5766 section
// 10.2): without an allocation, DATA, XOR-PEER-ADDRESS or a permission for the
// peer's IP the indication is dropped, and only the read loop logs why.
common::Error handleSendIndication(const Request& r, stun::Message& m) {
  r.Log->Debugf("received SendIndication from {}", r.SrcAddr);

  const auto fiveTuple = fiveTupleOf(r);
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  proto::Data data;
  if (common::Error err = data.GetFrom(m)) return err;
  proto::PeerAddress peer;
  if (common::Error err = peer.GetFrom(m)) return err;

  const common::Addr peerAddr = common::Addr::UDP(peer.IP, peer.Port);
  if (!a->GetPermission(peerAddr)) {
    return common::Error::Wrapf(errNoPermission, "unable to handle send-indication, no permission added: {}",
                                peerAddr);
  }

  const common::IoResult res = a->RelaySocket->WriteTo(data.Value, peerAddr);
  if (res.n != data.Value.size()) {
    return common::Error::Wrapf(errShortWrite, "packet write smaller than packet {} != {} (expected) err: {}", res.n,
                                data.Value.size(), res.err ? res.err.Text() : std::string("<nil>"));
  }
  return res.err;
}

}  // namespace turn::server
