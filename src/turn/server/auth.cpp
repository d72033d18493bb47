#include "turn/server/auth.h"

#include "stun/attributes.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/nonce.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace turn::server {

namespace {

std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

AuthResult refused(common::Error err) { return {{}, false, std::move(err)}; }

// Issues a nonce and sends a challenge carrying it with the server's realm.
AuthResult sendNonceChallenge(const Request& r, stun::Message& m, stun::Method method, stun::ErrorCode code) {
  auto nonce = buildNonce();
  if (!nonce) return refused(nonce.error());
  if (!r.Nonces->PutIfAbsent(*nonce)) return refused(errDuplicatedNonce);
  const stun::Nonce nonceAttr(*nonce);
  const stun::Realm realm(r.Realm);
  return refused(sendErrorResponse(r, m, method, code, {}, nonceAttr, realm));
}

}  // namespace

// The checks follow RFC 5389 section 10.2.2: no MESSAGE-INTEGRITY gets 401,
// a missing NONCE, REALM or USERNAME 400, an unknown or stale nonce 438.
//
// Deviation: an unknown user and a failed integrity check get 400 where the
// RFC asks for 401 with a fresh nonce; and NONCE is checked for presence and
// freshness before REALM and USERNAME are looked for.
AuthResult authenticateRequest(const Request& r, stun::Message& m, stun::Method callingMethod) {
  if (!m.Contains(stun::AttrMessageIntegrity)) return sendNonceChallenge(r, m, callingMethod, stun::CodeUnauthorized);

  auto nonce = m.Get(stun::AttrNonce);
  if (!nonce) return refused(sendErrorResponse(r, m, callingMethod, stun::CodeBadRequest, nonce.error()));
  // The table drops a stale entry as it finds it.
  if (!r.Nonces->Validate(asText(*nonce))) return sendNonceChallenge(r, m, callingMethod, stun::CodeStaleNonce);

  auto realm = m.Get(stun::AttrRealm);
  if (!realm) return refused(sendErrorResponse(r, m, callingMethod, stun::CodeBadRequest, realm.error()));
  auto username = m.Get(stun::AttrUsername);
  if (!username) return refused(sendErrorResponse(r, m, callingMethod, stun::CodeBadRequest, username.error()));

  const std::string_view user = asText(*username);
  std::optional<std::vector<uint8_t>> key;
  // The request's REALM only reaches the key lookups and is not compared
  // with the server's realm: a key derived for the server's realm fails the
  // integrity check under any other. A server without a key lookup knows no
  // user.
  if (r.AuthHandler != nullptr && *r.AuthHandler) key = (*r.AuthHandler)(user, asText(*realm), r.SrcAddr);
  // Wiped on the way out, as the keys of a shared secret set are.
  struct Candidates {
    std::array<LongTermKey, kMaxAuthKeys> keys;
    ~Candidates() { OPENSSL_cleanse(keys.data(), sizeof keys); }
  } wiped;
  auto& candidates = wiped.keys;
  size_t candidateCount = 0;
  if (r.AuthKeysHandler != nullptr && *r.AuthKeysHandler) {
    candidateCount =
        std::min((*r.AuthKeysHandler)(user, asText(*realm), r.SrcAddr, std::span<LongTermKey>(candidates)),
                 candidates.size());
  }
  if (!key && candidateCount == 0) {
    const common::Error cause = common::Error::Wrapf(errNoSuchUser, "no user exists for {}", user);
    return refused(sendErrorResponse(r, m, callingMethod, stun::CodeBadRequest, cause));
  }

  // The client signed with one of the keys; its answers are signed with the
  // one that verified.
  common::Error err;
  if (key) {
    stun::MessageIntegrity integrity(*key);
    if (!(err = integrity.Check(m))) return {integrity, true, {}};
  }
  for (size_t i = 0; i < candidateCount; ++i) {
    stun::MessageIntegrity integrity{std::span<const uint8_t>(candidates[i])};
    if (!(err = integrity.Check(m))) return {integrity, true, {}};
  }
  return refused(sendErrorResponse(r, m, callingMethod, stun::CodeBadRequest, err));
}

}  // namespace turn::server
