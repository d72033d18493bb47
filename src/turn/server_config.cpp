/*
 * Checks a server configuration and returns the first error found. ServerConfig::validate tests
 * the settings shared by all requests, then hands each socket and listener to its own validate,
 * which ends in the relay generator's Validate. That last call may fill in generator defaults, so
 * validating can change what the configuration points to, although the methods are const.
 */
#include "turn/server_config.h"

#include "turn/allocation/rate_limit.h"
#include "turn/errors.h"
#include "turn/server/request.h"

namespace turn {

common::Error PacketConnConfig::validate() const {
  if (!PacketConn) return errPacketConnMissing;
  if (!RelayAddressGenerator) return errRelayGeneratorMissing;
  return RelayAddressGenerator->Validate();
}

common::Error ListenerConfig::validate() const {
  if (!Listener) return errListenerMissing;
  if (!RelayAddressGenerator) return errRelayGeneratorMissing;
  return RelayAddressGenerator->Validate();
}

bool RealmFits(std::string_view realm) {
  if (realm.size() > kMaxRealmBytes) return false;
  size_t characters = 0;
  // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 count as one character: C3 & C0
  // is C0, A9 & C0 is 80.
  for (unsigned char c : realm) characters += (c & 0xC0) != 0x80;
  return characters <= kMaxRealmCharacters;
}

common::Error ServerConfig::validate() const {
  if (PacketConnConfigs.empty() && ListenerConfigs.empty()) return errNoSockets;
  if (!RealmFits(Realm)) return errRealmTooLong;
  // Zero selects the default ceiling and skips the test; a negative value is below the minimum and
  // is refused.
  if (MaxAllocationLifetime != std::chrono::nanoseconds::zero() &&
      MaxAllocationLifetime < server::kDefaultAllocationLifetime) {
    return errMaxLifetimeTooShort;
  }
  if (MaxBytesPerSecond > allocation::kMaxBytesPerSecond) return errMaxBytesPerSecondTooHigh;
  for (const auto* list : {&AlternateServers, &TLSAlternateServers}) {
    for (const common::Addr& a : *list) {
      if (!a.ip.valid() || a.ip.IsUnspecified() || a.port == 0) {
        return common::Error::Wrapf(errAlternateServerInvalid, "{}: {}", errAlternateServerInvalid, a);
      }
    }
  }
  for (const auto& c : PacketConnConfigs) {
    if (common::Error err = c.validate()) return err;
  }
  for (const auto& c : ListenerConfigs) {
    if (common::Error err = c.validate()) return err;
  }
  return {};
}

}  // namespace turn
