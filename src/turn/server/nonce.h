// Nonces for long-term credentials (RFC 5389 section 10.2), and the random
// reservation tokens of EVEN-PORT.
//
// A nonce is stateless: it carries the moment it was issued and a MAC over
// that moment and the client it was given to, under a key drawn when the
// server starts, so checking one needs no memory of the nonces handed out,
// and a flood of unauthenticated requests from forged addresses costs the
// server nothing but the answers.
#pragma once

#include "common/addr.h"
#include "common/clock.h"
#include "common/error.h"
#include "metrics/metrics.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace turn::server {

// A nonce is valid while less than this has passed since it was issued.
inline constexpr std::chrono::seconds kNonceLifetime{3600};

// Nonce text: 16 lower-case hex digits of the (masked) issue time, then 32
// of the MAC. Letters and digits only, so it is a safe quoted-string, and far
// below the 128 characters RFC 5389 section 15.8 allows.
inline constexpr size_t kNonceLength = 48;

// The text of one nonce, held inline (issuing allocates nothing).
struct NonceText {
  std::array<char, kNonceLength> chars{};
  std::string_view view() const { return {chars.data(), chars.size()}; }
};

// Whom a nonce is given to: the client's transport address and what its
// request reached (the transport and the listener's local address; a UDP
// socket bound to a wildcard reports the wildcard, which is then what counts).
struct NonceHolder {
  metrics::Transport transport = metrics::Transport::kUDP;
  common::Addr client;
  common::Addr listener;
};

// Issues and checks nonces. The issue time is read from the monotonic time
// of a TimeSource (tests move their own) in nanoseconds; it travels masked, so a nonce does
// not tell how long the host has been up. The MAC is HMAC-SHA1 over the
// unmasked time and the holder, truncated to 128 bits.
//
// A nonce authenticates only the client it was given to. Otherwise anyone
// with a user's key could fetch a nonce from its own address and then, with
// forged source addresses and without ever seeing an answer, make
// allocations, permissions and Send indications for a victim's address (UDP
// needs no handshake): a reflector, and with two servers that share
// credentials, a loop that bounces one forged datagram between their relays.
// Bound to the five-tuple, it costs an honest client nothing new: after a NAT
// rebinding its five-tuple has changed and its allocation is lost anyway, and
// the first request from the new address gets 438 with a nonce for it.
//
// Safe for concurrent use; const after construction.
class NonceIssuer {
 public:
  static constexpr size_t kKeySize = 32;
  using Key = std::array<uint8_t, kKeySize>;

  // A key of its own from the cryptographic generator; fails when the
  // generator cannot deliver.
  // A null clock is the real clock.
  static common::Result<std::unique_ptr<NonceIssuer>> New(std::shared_ptr<common::TimeSource> clock = {});

  // A fixed key (tests, fuzzing): the nonces are then a function of the
  // key and the clock. A null clock is the real clock.
  explicit NonceIssuer(const Key& key, std::shared_ptr<common::TimeSource> clock = {});
  ~NonceIssuer();

  NonceIssuer(const NonceIssuer&) = delete;
  NonceIssuer& operator=(const NonceIssuer&) = delete;

  enum class Verdict {
    kFresh,    // issued here to this holder less than kNonceLifetime ago
    kStale,    // issued here to this holder, kNonceLifetime ago or longer
    kUnknown,  // not issued by this issuer to this holder (malformed, or its MAC fails)
  };

  // A new nonce for `holder`, valid from now. One HMAC, no allocation.
  NonceText Issue(const NonceHolder& holder) const;

  // Whether `nonce` was issued here to `holder`, and how long ago. One HMAC,
  // no allocation.
  Verdict Check(std::string_view nonce, const NonceHolder& holder) const;

 private:
  void mac(uint64_t issued, const NonceHolder& holder, std::span<char, 32> hexOut) const;
  uint64_t nowNs() const;

  Key key_;  // wiped by the destructor
  const uint64_t mask_;
  const std::shared_ptr<common::TimeSource> clock_;  // never null
};

// n letters drawn uniformly from a-z and A-Z with the cryptographic
// generator; fails when it cannot deliver.
common::Result<std::string> randSeq(size_t n);

}  // namespace turn::server
