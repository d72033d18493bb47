// Long-term credential authentication of TURN requests (RFC 5389 section
// 10.2, as RFC 5766 uses it).
#pragma once

#include "common/error.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "turn/server/request.h"

#include <string_view>

namespace turn::server {

// What authenticateRequest found:
// - ok: the request is authenticated; `key` signs the handler's responses,
//   and `username` and `realm` are the request's USERNAME and REALM (views
//   into the message, valid while the handler runs). `quotaUser` is the name
//   the user quota counts the request under, which depends on the lookup
//   whose key verified: the whole USERNAME for the AuthHandler's (a user of
//   the users file, colons and all), the NAME of a time-limited
//   "EXPIRY:NAME" for one of the AuthKeysHandler's (TimeLimitedQuotaName).
// - !ok, no error: a 401 or 438 challenge was sent.
// - !ok, an error: a 400 response was sent and `err` is its cause, or
//   nothing could be sent (the error says why).
// Callers stop as soon as `ok` is false and return `err` as their result.
struct AuthResult {
  stun::MessageIntegrity key;
  bool ok = false;
  common::Error err;
  std::string_view username{};
  std::string_view realm{};
  std::string_view quotaUser{};
};

// Checks USERNAME, REALM, NONCE and MESSAGE-INTEGRITY against the nonce
// table and the keys from the request's AuthHandler and AuthKeysHandler
// (either may be absent; the integrity must verify with one of their keys). Answers (challenge or
// 400) carry the calling method with the class error response.
//
// Once the request is authenticated, `m` holds only its signed attributes:
// every attribute after MESSAGE-INTEGRITY but a FINGERPRINT is dropped from
// its list (RFC 5389 section 15.4), so a handler cannot act on an attribute
// that someone appended to a captured request.
AuthResult authenticateRequest(const Request& r, stun::Message& m, stun::Method callingMethod);

}  // namespace turn::server
