#include "turn/server/auth.h"

#include "logging/escape.h"
#include "stun/attributes.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/nonce.h"
#include "turn/server/shared_secret_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace turn::server {

namespace {

std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

AuthResult refused(common::Error err) { return {{}, false, std::move(err), {}, {}}; }

// A text attribute added straight from a view, so that a challenge copies
// neither the nonce nor the realm into a string of its own.
struct textAttr {
  stun::AttrType type;
  std::string_view text;
  size_t max;
  common::Error AddTo(stun::Message& m) const {
    if (common::Error err = stun::CheckOverflow(type, text.size(), max)) return err;
    m.Add(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return {};
  }
};

// A request with MESSAGE-INTEGRITY that fails: counted, and answered with 400.
AuthResult failed(const Request& r, metrics::AuthFailure why, stun::Message& m, stun::Method method,
                  common::Error cause) {
  if (r.Metrics) r.Metrics->AuthFailed(why);
  return refused(sendErrorResponse(r, m, method, stun::CodeBadRequest, std::move(cause)));
}

// The client a nonce of this request is for: its source address over this
// transport to this listener.
NonceHolder nonceHolderOf(const Request& r) { return {r.ClientTransport, r.SrcAddr, localAddrOf(r)}; }

// Issues a nonce and sends a challenge carrying it with the server's realm.
// Nothing is recorded: the nonce proves itself when it comes back.
AuthResult sendNonceChallenge(const Request& r, stun::Message& m, stun::Method method, stun::ErrorCode code) {
  const NonceText nonce = r.Nonces->Issue(nonceHolderOf(r));
  const textAttr nonceAttr{stun::AttrNonce, nonce.view(), stun::maxNonceB};
  const textAttr realm{stun::AttrRealm, r.Realm, stun::maxRealmB};
  return refused(sendErrorResponse(r, m, method, code, {}, nonceAttr, realm));
}

}  // namespace

// The checks follow RFC 5389 section 10.2.2: no MESSAGE-INTEGRITY gets 401,
// a missing NONCE, REALM or USERNAME 400, an unknown or stale nonce 438 (a
// nonce issued to another client is unknown).
//
// Deviation: an unknown user and a failed integrity check get 400 where the
// RFC asks for 401 with a fresh nonce; and NONCE is checked for presence and
// freshness before REALM and USERNAME are looked for.
AuthResult authenticateRequest(const Request& r, stun::Message& m, stun::Method callingMethod) {
  if (!m.Contains(stun::AttrMessageIntegrity)) return sendNonceChallenge(r, m, callingMethod, stun::CodeUnauthorized);

  auto nonce = m.Get(stun::AttrNonce);
  if (!nonce) return failed(r, metrics::AuthFailure::kMissingAttribute, m, callingMethod, nonce.error());
  // A nonce that is stale, that this server never issued, or that it issued
  // to another client or over another transport or listener (its MAC fails)
  // gets a challenge with a fresh one for this client.
  if (r.Nonces->Check(asText(*nonce), nonceHolderOf(r)) != NonceIssuer::Verdict::kFresh) {
    if (r.Metrics) r.Metrics->AuthFailed(metrics::AuthFailure::kStaleNonce);
    return sendNonceChallenge(r, m, callingMethod, stun::CodeStaleNonce);
  }

  auto realm = m.Get(stun::AttrRealm);
  if (!realm) return failed(r, metrics::AuthFailure::kMissingAttribute, m, callingMethod, realm.error());
  auto username = m.Get(stun::AttrUsername);
  if (!username) return failed(r, metrics::AuthFailure::kMissingAttribute, m, callingMethod, username.error());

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
  AuthKeys found;
  if (r.AuthKeysHandler != nullptr && *r.AuthKeysHandler) {
    found = (*r.AuthKeysHandler)(user, asText(*realm), r.SrcAddr, std::span<LongTermKey>(candidates));
  }
  const size_t candidateCount = std::min(found.count, candidates.size());
  // An expired credential is answered as an unknown user is; only the log
  // line and the metrics tell it apart.
  if (!key && candidateCount == 0 && found.expired) {
    const common::Error cause =
        common::Error::Wrapf(errCredentialsExpired, "credentials expired for {}", logging::Escaped(user));
    return failed(r, metrics::AuthFailure::kExpiredCredentials, m, callingMethod, cause);
  }
  if (!key && candidateCount == 0) {
    const common::Error cause = common::Error::Wrapf(errNoSuchUser, "no user exists for {}", logging::Escaped(user));
    return failed(r, metrics::AuthFailure::kUnknownUser, m, callingMethod, cause);
  }

  // The client signed with one of the keys; its answers are signed with the
  // one that verified. From then on the handler sees only what that key
  // signed.
  const auto accepted = [&](const stun::MessageIntegrity& integrity, std::string_view quotaUser) -> AuthResult {
    stun::DropUnsignedAttributes(m);
    return {integrity, true, {}, user, asText(*realm), quotaUser};
  };
  common::Error err;
  if (key) {
    stun::MessageIntegrity integrity(*key);
    if (!(err = integrity.Check(m))) return accepted(integrity, user);
  }
  // The keys of time-limited credentials: every expiry of one NAME shares
  // its quota, or minting new user names would lift it.
  for (size_t i = 0; i < candidateCount; ++i) {
    stun::MessageIntegrity integrity{std::span<const uint8_t>(candidates[i])};
    if (!(err = integrity.Check(m))) return accepted(integrity, TimeLimitedQuotaName(user));
  }
  return failed(r, metrics::AuthFailure::kBadIntegrity, m, callingMethod, err);
}

}  // namespace turn::server
