#include "stun/attributes.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/proto/attributes.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/nonce.h"

namespace turn::server {

std::chrono::nanoseconds allocationLifeTime(const stun::Message& m) {
  proto::Lifetime lifetime;
  if (lifetime.GetFrom(m)) return kDefaultAllocationLifetime;
  // RFC 5766 section 6.2: a lifetime above the server's maximum is not
  // clamped to it here but replaced by the default.
  if (lifetime.Duration < kMaxAllocationLifetime) return lifetime.Duration;
  return kDefaultAllocationLifetime;
}

// RFC 5766 section 6.2.
common::Error handleAllocateRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received AllocateRequest from {}", r.SrcAddr);

  AuthResult auth = authenticateRequest(r, m, stun::MethodAllocate);
  if (!auth.ok) return auth.err;

  Scratch local;
  stun::Message& out = scratchOf(r, local).out;
  const auto errType = stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse);
  auto reject = [&](stun::ErrorCode code, common::Error cause) {
    const stun::ErrorCodeAttribute errCode(code);
    return buildAndSendErr(*r.Conn, r.SrcAddr, out, std::move(cause), buildMsg(m.TransactionID, errType, errCode));
  };

  const allocation::FiveTuple fiveTuple{allocation::kProtocolUnspecified, r.SrcAddr, r.Conn->LocalAddr()};
  if (r.AllocationManager->GetAllocation(fiveTuple)) {
    return reject(stun::CodeAllocMismatch, errRelayAlreadyAllocatedForFiveTuple);
  }

  proto::RequestedTransport transport;
  if (common::Error err = transport.GetFrom(m)) return reject(stun::CodeBadRequest, err);
  if (transport.Protocol != proto::ProtoUDP) {
    return reject(stun::CodeUnsupportedTransProto, errRequestedTransportMustBeUDP);
  }

  if (m.Contains(proto::AttrDontFragment)) {
    const stun::ErrorCodeAttribute errCode(stun::CodeUnknownAttribute);
    const stun::UnknownAttributes unknown{proto::AttrDontFragment};
    return buildAndSendErr(*r.Conn, r.SrcAddr, out, errNoDontFragmentSupport,
                           buildMsg(m.TransactionID, errType, errCode, unknown));
  }

  proto::ReservationToken reservationToken;
  proto::EvenPort evenPort;
  const bool hasReservationToken = !reservationToken.GetFrom(m);
  const bool hasEvenPort = !evenPort.GetFrom(m);
  // RFC 5766 section 6.2: the two attributes exclude each other.
  if (hasReservationToken && hasEvenPort) {
    return reject(stun::CodeBadRequest, errRequestWithReservationTokenAndEvenPort);
  }

  uint16_t requestedPort = 0;
  std::string token;
  if (hasEvenPort) {
    auto port = r.AllocationManager->GetRandomEvenPort();
    if (!port) return reject(stun::CodeInsufficientCapacity, port.error());
    requestedPort = *port;
    token = randSeq(8);
  }

  const auto lifetime = allocationLifeTime(m);
  auto a = r.AllocationManager->CreateAllocation(fiveTuple, r.Conn, requestedPort,
                                                 std::chrono::duration_cast<common::Timer::Duration>(lifetime));
  if (!a) return reject(stun::CodeInsufficientCapacity, a.error());

  auto src = allocation::AddrIPPort(r.SrcAddr);
  if (!src) return reject(stun::CodeBadRequest, src.error());
  auto relay = allocation::AddrIPPort((*a)->RelayAddr);
  if (!relay) return reject(stun::CodeBadRequest, relay.error());

  std::optional<proto::ReservationToken> tokenAttr;
  if (!token.empty()) {
    r.AllocationManager->CreateReservation(token, relay->port);
    tokenAttr.emplace(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  }

  const proto::RelayedAddress relayed(relay->ip, relay->port);
  const proto::Lifetime lifetimeAttr(lifetime);
  const stun::XORMappedAddress mapped(src->ip, src->port);
  const proto::ReservationToken* tokenSetter = tokenAttr ? &*tokenAttr : nullptr;
  return buildAndSend(*r.Conn, r.SrcAddr, out,
                      buildMsg(m.TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse),
                               relayed, lifetimeAttr, mapped, tokenSetter, auth.key));
}

}  // namespace turn::server
