#include "turn/server_config.h"

#include "turn/errors.h"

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

common::Error ServerConfig::validate() const {
  if (PacketConnConfigs.empty() && ListenerConfigs.empty()) return errNoSockets;
  for (const auto& c : PacketConnConfigs) {
    if (common::Error err = c.validate()) return err;
  }
  for (const auto& c : ListenerConfigs) {
    if (common::Error err = c.validate()) return err;
  }
  return {};
}

}  // namespace turn
