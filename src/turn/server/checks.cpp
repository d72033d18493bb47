// Checks that the handlers of requests on an allocation share.
#include "turn/server/handlers.h"

namespace turn::server {

common::Error refuseOtherUser(const Request& r, const stun::Message& m, stun::Method method,
                              const allocation::Allocation& a, const AuthResult& auth) {
  if (a.OwnedBy(auth.username, auth.realm)) return {};
  if (r.Metrics) r.Metrics->AuthFailed(metrics::AuthFailure::kWrongUser);
  return sendErrorResponse(r, m, method, stun::CodeWrongCredentials, errWrongCredentials);
}

PeerRefusal checkPeer(const allocation::Allocation& a, const common::IP& ip, uint16_t port, bool withPort) {
  // A permission for an IPv6 peer on an allocation without an IPv6 relay
  // could never carry data (RFC 6156 section 6.2, RFC 8656 section 9.1).
  if (!a.HasRelay(proto::FamilyOf(ip))) {
    return {common::Error::Wrapf(errPeerFamilyMismatch, "peer {} and relay {} differ in address family", ip,
                                 a.RelayAddr()),
            stun::CodePeerAddrFamilyMismatch};
  }
  if (withPort) {
    const common::Addr peer = common::Addr::UDP(ip, port);
    if (!a.PeerAllowed(peer)) return {deniedPeer(peer), stun::CodeForbidden};
  } else if (!a.PeerIPAllowed(ip)) {
    return {deniedPeer(ip), stun::CodeForbidden};
  }
  return {};
}

}  // namespace turn::server
