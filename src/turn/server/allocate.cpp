#include "stun/attributes.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/allocation/errors.h"
#include "turn/proto/attributes.h"
#include "turn/server/alternates.h"
#include "turn/server/auth.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/nonce.h"
#include "turn/server/relay_families.h"

#include <optional>
#include <vector>

namespace turn::server {

// Deviation: RFC 5766 section 6.2 grants min(requested, maximum) but never
// less than the default. Here a shorter lifetime is granted as asked (zero
// included, which Allocate then refuses and Refresh takes as a deletion), and
// one at or above the maximum (`ceiling`) falls back to the default.
std::chrono::nanoseconds allocationLifeTime(const stun::Message& m, std::chrono::nanoseconds ceiling) {
  proto::Lifetime lifetime;
  if (lifetime.GetFrom(m)) return kDefaultAllocationLifetime;
  if (lifetime.Duration < ceiling) return lifetime.Duration;
  return kDefaultAllocationLifetime;
}

namespace {

// Why the relay of a second family that ADDITIONAL-ADDRESS-FAMILY asked for
// is missing from allocation `a`, if it is: 440 for a family the server does
// not relay; 508 for one it relays but could not open (no port free).
std::optional<proto::AddressErrorCode> missingSecondRelay(const RelayFamilyChoice& families,
                                                          const allocation::Allocation& a) {
  if (families.secondUnserved) return proto::AddressErrorCode(*families.secondUnserved, stun::CodeAddrFamilyNotSupported);
  if (families.second && !a.HasRelay(*families.second)) {
    return proto::AddressErrorCode(*families.second, stun::CodeInsufficientCapacity);
  }
  return std::nullopt;
}

// The success answer for allocation `a`: an XOR-RELAYED-ADDRESS for each of
// its relays (a dual allocation's IPv4 one first), LIFETIME,
// XOR-MAPPED-ADDRESS, RESERVATION-TOKEN when one was handed out,
// ADDRESS-ERROR-CODE when a second relay asked for is missing, and
// MESSAGE-INTEGRITY under `key`.
common::Error sendAllocateSuccess(const Request& r, const stun::Message& m, const stun::MessageIntegrity& key,
                                  const allocation::Allocation& a, std::chrono::nanoseconds lifetime,
                                  const RelayFamilyChoice& families) {
  // Neither fails for the UDP and TCP addresses that sockets report. Should
  // one, the allocation stays and expires with its lifetime.
  auto src = allocation::AddrIPPort(r.SrcAddr);
  if (!src) return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeBadRequest, src.error());
  // Empty only for a retransmission that comes after a Refresh deleted
  // relays one by one; then the first (closed) one is named as before.
  std::vector<common::Addr> relays = a.RelayAddrs();
  if (relays.empty()) relays.push_back(a.RelayAddr());
  std::vector<proto::RelayedAddress> relayed;
  for (const common::Addr& addr : relays) {
    auto relay = allocation::AddrIPPort(addr);
    if (!relay) return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeBadRequest, relay.error());
    relayed.emplace_back(relay->ip, relay->port);
  }

  const std::string& token = a.Origin().ReservationToken;
  std::optional<proto::ReservationToken> tokenAttr;
  if (!token.empty()) {
    tokenAttr.emplace(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  }
  const proto::RelayedAddress* secondRelayed = relayed.size() > 1 ? &relayed[1] : nullptr;
  const proto::Lifetime lifetimeAttr(lifetime);
  const stun::XORMappedAddress mapped(src->ip, src->port);
  const proto::ReservationToken* tokenSetter = tokenAttr ? &*tokenAttr : nullptr;
  const std::optional<proto::AddressErrorCode> missing = missingSecondRelay(families, a);
  const proto::AddressErrorCode* missingSetter = missing ? &*missing : nullptr;
  return sendResponse(r, buildMsg(m.TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse),
                                  relayed[0], secondRelayed, lifetimeAttr, mapped, tokenSetter, missingSetter, key));
}

// Refuses an Allocate for which the quota had no place (`cause`). When the
// server as a whole takes no new allocation (a drain, the total quota) and
// has an alternate of the client's family, the answer is 300 (Try Alternate)
// naming it, signed with `key` so that the client can trust the redirect
// (RFC 5389 section 11); a user at the user's own quota would be at it on
// any server of the fleet, so that stays 486, as does a server without an
// alternate for the client.
common::Error refuseAllocate(const Request& r, const stun::Message& m, const stun::MessageIntegrity& key,
                             common::Error cause) {
  const bool serverWide = cause == allocation::errDraining || cause == allocation::errTotalQuotaReached;
  const common::Addr* alternate =
      serverWide && r.AlternateServers != nullptr ? r.AlternateServers->Next(r.SrcAddr.ip) : nullptr;
  if (alternate == nullptr) return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeAllocQuotaReached, cause);
  const stun::AlternateServer attr(alternate->ip, alternate->port);
  return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeTryAlternate,
                           explained(r, cause, "{}; sent to the alternate server {}", cause, *alternate), attr, key);
}

}  // namespace

// The checks run in the order of RFC 5766 section 6.2: credentials, the
// five-tuple (437, or the answer again for a retransmission),
// REQUESTED-TRANSPORT (400, 442), DONT-FRAGMENT (420), RESERVATION-TOKEN
// with EVEN-PORT (400), the address families (400, 440; RFC 8656 section
// 7.2), the allocation quotas (486, or 300 to an alternate server),
// EVEN-PORT (508); the first that fails answers and ends the request.
common::Error handleAllocateRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received AllocateRequest from {}", r.SrcAddr);

  AuthResult auth = authenticateRequest(r, m, stun::MethodAllocate);
  if (!auth.ok) return auth.err;

  const allocation::FiveTuple fiveTuple = fiveTupleOf(r);
  if (auto existing = r.AllocationManager->GetAllocation(fiveTuple)) {
    // RFC 5766 section 6.2: a retransmission of the request that made the
    // allocation (its success answer was lost) gets that answer again, with
    // the lifetime left; any other Allocate on the five-tuple gets 437.
    const allocation::AllocationOrigin& origin = existing->Origin();
    if (origin.TransactionID == m.TransactionID && existing->OwnedBy(auth.username, auth.realm)) {
      r.Log->Debugf("answering retransmitted AllocateRequest from {}", r.SrcAddr);
      // The same request, so the same families (and it was not refused).
      const RelayFamilyChoice families = ChooseRelayFamilies(m, r.Families, false, false);
      return sendAllocateSuccess(r, m, auth.key, *existing,
                                 std::chrono::ceil<std::chrono::seconds>(existing->RemainingLifetime()), families);
    }
    return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeAllocMismatch, errRelayAlreadyAllocatedForFiveTuple);
  }

  proto::RequestedTransport transport;
  if (common::Error err = transport.GetFrom(m)) {
    return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeBadRequest, err);
  }
  if (transport.Protocol != proto::ProtoUDP) {
    return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeUnsupportedTransProto,
                             errRequestedTransportMustBeUDP);
  }

  if (m.Contains(proto::AttrDontFragment)) {
    const stun::UnknownAttributes unknown{proto::AttrDontFragment};
    return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeUnknownAttribute, errNoDontFragmentSupport,
                             unknown);
  }

  proto::ReservationToken reservationToken;
  proto::EvenPort evenPort;
  const bool hasReservationToken = !reservationToken.GetFrom(m);
  const bool hasEvenPort = !evenPort.GetFrom(m);
  if (hasReservationToken && hasEvenPort) {
    return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeBadRequest,
                             errRequestWithReservationTokenAndEvenPort);
  }
  const RelayFamilyChoice families =
      ChooseRelayFamilies(m, r.Families, hasReservationToken, hasEvenPort && evenPort.ReservePort);
  if (families.refuse != 0) return sendErrorResponse(r, m, stun::MethodAllocate, families.refuse, families.cause);

  // Before any relay socket is probed or opened. The place is held by the
  // allocation and given back when it is deleted (or at once, should the
  // allocation not be made). It counts under the name authentication chose
  // (a time-limited credential under its NAME).
  auto place = r.AllocationManager->AcquireQuota(auth.quotaUser);
  if (!place) return refuseAllocate(r, m, auth.key, place.error());

  // Deviation: a RESERVATION-TOKEN alone is not acted on (RFC 5766 section
  // 6.2 would hand out the reserved port, or answer 508); and EVEN-PORT makes
  // a token for the even port itself whatever its R bit (the RFC reserves the
  // next port up, and only when R is set).
  allocation::RelayPort relayPort = allocation::RelayPort::kAny;
  std::string token;
  if (hasEvenPort) {
    // The token is drawn before the relay socket is opened, so that a
    // failed draw leaves nothing behind. CreateAllocation finds the even port
    // and keeps its socket (none free: 508 below).
    auto drawn = randSeq(8);
    if (!drawn) return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeServerError, drawn.error());
    token = std::move(*drawn);
    relayPort = allocation::RelayPort::kEven;
  }

  const auto lifetime = allocationLifeTime(m, r.MaxAllocationLifetime);
  allocation::AllocationOrigin origin{
      .Username = std::string(auth.username),
      .Realm = std::string(auth.realm),
      .TransactionID = m.TransactionID,
      .ReservationToken = token,
      .Transport = r.ClientTransport,
  };
  auto a = r.AllocationManager->CreateAllocation(fiveTuple, r.Conn, relayPort,
                                                 std::chrono::duration_cast<common::Timer::Duration>(lifetime),
                                                 std::move(origin), std::move(*place), families.relay,
                                                 families.second);
  if (!a) return sendErrorResponse(r, m, stun::MethodAllocate, stun::CodeInsufficientCapacity, a.error());

  return sendAllocateSuccess(r, m, auth.key, **a, lifetime, families);
}

}  // namespace turn::server
