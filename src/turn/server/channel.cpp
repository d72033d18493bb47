// ChannelBind and ChannelData (RFC 5766 section 11).
#include "stun/attributes.h"
#include "turn/allocation/channel_bind.h"
#include "turn/proto/attributes.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"

namespace turn::server {

namespace {

common::Error noAllocation(const Request& r, const allocation::FiveTuple& t) {
  return common::Error::Wrapf(errNoAllocationFound, "no allocation found for {}:{}", r.SrcAddr, t.DstAddr);
}

}  // namespace

common::Error handleChannelBindRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received ChannelBindRequest from {}", r.SrcAddr);

  const allocation::FiveTuple fiveTuple{allocation::kProtocolUnspecified, r.SrcAddr, r.Conn->LocalAddr()};
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  AuthResult auth = authenticateRequest(r, m, stun::MethodChannelBind);
  if (!auth.ok) return auth.err;

  Scratch local;
  stun::Message& out = scratchOf(r, local).out;
  auto reject = [&](common::Error cause) {
    const stun::ErrorCodeAttribute errCode(stun::CodeBadRequest);
    return buildAndSendErr(*r.Conn, r.SrcAddr, out, std::move(cause),
                           buildMsg(m.TransactionID, stun::NewType(stun::MethodChannelBind, stun::ClassErrorResponse),
                                    errCode));
  };

  // The number is not checked against 0x4000-0x7FFF: a binding outside the
  // range is installed, and the dispatch never routes frames to it.
  proto::ChannelNumber number;
  if (common::Error err = number.GetFrom(m)) return reject(err);
  proto::PeerAddress peer;
  if (common::Error err = peer.GetFrom(m)) return reject(err);

  r.Log->Debugf("binding channel {} to {}:{}", static_cast<uint16_t>(number), peer.IP, peer.Port);
  auto bind = allocation::NewChannelBind(number, common::Addr::UDP(peer.IP, peer.Port), r.Log);
  if (common::Error err =
          a->AddChannelBind(std::move(bind), std::chrono::duration_cast<common::Timer::Duration>(r.ChannelBindTimeout))) {
    return reject(err);
  }

  return buildAndSend(*r.Conn, r.SrcAddr, out,
                      buildMsg(m.TransactionID, stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse),
                               auth.key));
}

// Only the binding is consulted: data on a bound channel reaches the peer
// also after the peer's permission has expired. Nothing is ever answered.
common::Error handleChannelData(const Request& r, const proto::ChannelData& c) {
  r.Log->Debugf("received ChannelData from {}", r.SrcAddr);

  const allocation::FiveTuple fiveTuple{allocation::kProtocolUnspecified, r.SrcAddr, r.Conn->LocalAddr()};
  auto a = r.AllocationManager->GetAllocation(fiveTuple);
  if (!a) return noAllocation(r, fiveTuple);

  auto bind = a->GetChannelByNumber(c.Number);
  if (!bind) {
    return common::Error::Wrapf(errNoSuchChannelBind, "no channel bind found for {:x}", static_cast<uint16_t>(c.Number));
  }

  const common::IoResult res = a->RelaySocket->WriteTo(c.Data, bind->Peer);
  if (res.err) return common::Error::Wrapf(errFailedWriteSocket, "failed writing to socket: {}", res.err);
  if (res.n != c.Data.size()) {
    return common::Error::Wrapf(errShortWrite, "packet write smaller than packet {} != {} (expected)", res.n,
                                c.Data.size());
  }
  return {};
}

}  // namespace turn::server
