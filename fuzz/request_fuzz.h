// What the request fuzz target and its seed generator share: the input
// format, the fixed user, clock and nonce key, and the signing of requests.
//
// Input: a sequence of records, each
//   control (1 byte) | length (2 bytes, big-endian) | datagram (length bytes)
// A record cut short by the end of the input takes what is left. Control bits
// 0-1 pick the source address (kSources); with kSign (bit 2) the datagram, if
// it decodes as STUN, is signed for the fixed user before it is handled (its
// USERNAME, REALM, NONCE, MESSAGE-INTEGRITY and FINGERPRINT replaced), so
// that mutated requests still pass authentication.
#pragma once

#include "common/addr.h"
#include "common/clock.h"
#include "common/ip.h"
#include "stun/hmac/hmac.h"
#include "stun/stun.h"
#include "turn/server/nonce.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace requestfuzz {

using namespace std::chrono_literals;

inline constexpr std::string_view kUser = "fuzz";
inline constexpr std::string_view kRealm = "fuzz.example.org";
inline constexpr std::string_view kPassword = "secret";

inline constexpr uint8_t kSourceMask = 0x03;
inline constexpr uint8_t kSign = 0x04;

// The listening socket's address and the four sources: two ports of one
// IPv4 client, another IPv4 client and an IPv6 one.
inline common::Addr ListenAddr() { return common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 3478); }
inline common::Addr Source(uint8_t control) {
  static const common::Addr sources[4] = {
      common::Addr::UDP(common::IP::V4(198, 51, 100, 10), 40000),
      common::Addr::UDP(common::IP::V4(198, 51, 100, 10), 40001),
      common::Addr::UDP(common::IP::V4(203, 0, 113, 5), 5000),
      common::Addr::UDP(*common::IP::Parse("2001:db8::1"), 6000),
  };
  return sources[control & kSourceMask];
}

// The clock stands still, so the nonce of the fixed key for one source is
// one fixed text.
inline const std::shared_ptr<common::ManualClock>& Clock() {
  static const auto* clock = new std::shared_ptr<common::ManualClock>(std::make_shared<common::ManualClock>());
  return *clock;
}
inline constexpr turn::server::NonceIssuer::Key kNonceKey = {0x6e, 0x6f, 0x6e, 0x63, 0x65, 0x20, 0x6b, 0x65,
                                                             0x79, 0x20, 0x66, 0x6f, 0x72, 0x20, 0x66, 0x75,
                                                             0x7a, 0x7a, 0x69, 0x6e, 0x67};

inline const turn::server::NonceIssuer& Issuer() {
  static const auto* issuer = new turn::server::NonceIssuer(kNonceKey, Clock());
  return *issuer;
}

// The nonce of source `control` (bits 0-1) over UDP to the listening socket.
inline std::string Nonce(uint8_t control) {
  return std::string(Issuer().Issue({metrics::Transport::kUDP, Source(control), ListenAddr()}).view());
}

// The fixed user's long-term key, MD5("user:realm:password").
inline std::vector<uint8_t> UserKey() {
  const std::string text = std::string(kUser) + ":" + std::string(kRealm) + ":" + std::string(kPassword);
  const auto d = stun::hmac::MD5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return {d.begin(), d.end()};
}

inline void AppendRecord(std::vector<uint8_t>& out, uint8_t control, std::span<const uint8_t> datagram) {
  out.push_back(control);
  out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
  out.push_back(static_cast<uint8_t>(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
}

// `in` with its credential attributes replaced by the fixed user's, into
// `out`. Fails only when the result would not fit a STUN message.
inline common::Error Sign(const stun::Message& in, stun::Message& out, const std::string& nonce,
                          const std::vector<uint8_t>& key) {
  if (common::Error err = out.Build(in, in.Type)) return err;
  for (const auto& a : in.Attributes) {
    if (a.Type == stun::AttrUsername || a.Type == stun::AttrRealm || a.Type == stun::AttrNonce ||
        a.Type == stun::AttrMessageIntegrity || a.Type == stun::AttrFingerprint) {
      continue;
    }
    if (out.Length + 4 + a.Value.size() > 0xFFFF - 200) return common::Error::New("too long to sign");
    out.Add(a.Type, a.Value);
  }
  const stun::Username user(kUser);
  const stun::Realm realm(kRealm);
  const stun::Nonce nonceAttr(nonce);
  if (common::Error err = user.AddTo(out)) return err;
  if (common::Error err = realm.AddTo(out)) return err;
  if (common::Error err = nonceAttr.AddTo(out)) return err;
  return stun::MessageIntegrity(key).AddTo(out);
}

}  // namespace requestfuzz
