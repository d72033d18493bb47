#include "turn/server/auth.h"

#include "stun/attributes.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/nonce.h"

#include <string_view>

namespace turn::server {

namespace {

std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An error answer with ERROR-CODE 400 and no other attribute.
AuthResult badRequest(const Request& r, stun::Message& m, stun::Message& out, stun::Method method,
                      common::Error cause) {
  const stun::ErrorCodeAttribute code(stun::CodeBadRequest);
  return {{},
          false,
          buildAndSendErr(*r.Conn, r.SrcAddr, out, std::move(cause),
                          buildMsg(m.TransactionID, stun::NewType(method, stun::ClassErrorResponse), code))};
}

// Issues a nonce and sends a challenge carrying it with the server's realm.
AuthResult sendNonceChallenge(const Request& r, stun::Message& m, stun::Message& out, stun::Method method,
                              stun::ErrorCode code) {
  auto nonce = buildNonce();
  if (!nonce) return {{}, false, nonce.error()};
  if (!r.Nonces->PutIfAbsent(*nonce)) return {{}, false, errDuplicatedNonce};
  const stun::ErrorCodeAttribute errCode(code);
  const stun::Nonce nonceAttr(*nonce);
  const stun::Realm realm(r.Realm);
  return {{},
          false,
          buildAndSend(*r.Conn, r.SrcAddr, out,
                       buildMsg(m.TransactionID, stun::NewType(method, stun::ClassErrorResponse), errCode,
                                nonceAttr, realm))};
}

}  // namespace

AuthResult authenticateRequest(const Request& r, stun::Message& m, stun::Method callingMethod) {
  Scratch local;
  stun::Message& out = scratchOf(r, local).out;

  if (!m.Contains(stun::AttrMessageIntegrity)) {
    return sendNonceChallenge(r, m, out, callingMethod, stun::CodeUnauthorized);
  }

  auto nonce = m.Get(stun::AttrNonce);
  if (!nonce) return badRequest(r, m, out, callingMethod, nonce.error());

  // RFC 5389 section 10.2.2: an unknown or expired nonce gets 438 with a
  // fresh nonce; the table drops the stale entry.
  if (!r.Nonces->Validate(asText(*nonce))) {
    return sendNonceChallenge(r, m, out, callingMethod, stun::CodeStaleNonce);
  }

  auto realm = m.Get(stun::AttrRealm);
  if (!realm) return badRequest(r, m, out, callingMethod, realm.error());
  auto username = m.Get(stun::AttrUsername);
  if (!username) return badRequest(r, m, out, callingMethod, username.error());

  const std::string_view user = asText(*username);
  std::optional<std::vector<uint8_t>> key;
  // A server configured without a key lookup knows no user.
  if (r.AuthHandler != nullptr && *r.AuthHandler) key = (*r.AuthHandler)(user, asText(*realm), r.SrcAddr);
  if (!key) {
    return badRequest(r, m, out, callingMethod, common::Error::Wrapf(errNoSuchUser, "no user exists for {}", user));
  }

  stun::MessageIntegrity integrity(*key);
  if (common::Error err = integrity.Check(m)) return badRequest(r, m, out, callingMethod, err);
  return {integrity, true, {}};
}

}  // namespace turn::server
