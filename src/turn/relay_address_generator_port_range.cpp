#include "turn/relay_address_generator_port_range.h"

#include "common/random.h"
#include "turn/errors.h"

#include <algorithm>
#include <numeric>

namespace turn {

common::Result<allocation::RelayPacketConn> RelayAddressGeneratorPortRange::AllocatePacketConn(
    std::string_view network, uint16_t requestedPort) {
  if (requestedPort != 0) {
    if (requestedPort < MinPort || requestedPort > MaxPort) {
      return common::Fail(common::Error::Newf("requested relay port {} is outside the relay port range {}-{}",
                                              requestedPort, MinPort, MaxPort));
    }
    return RelayAddressGeneratorStatic::AllocatePacketConn(network, requestedPort);
  }
  if (MinPort == 0 || MinPort > MaxPort) return common::Fail(errRelayPortRangeInvalid);

  const uint32_t size = uint32_t{MaxPort} - MinPort + 1;
  // A random start and a random step coprime with the size: every port of
  // the range once, in an order of its own per call, so that sockets taken
  // by earlier calls do not pile up in front of later ones as a plain
  // upward walk would make them.
  uint32_t offset = static_cast<uint32_t>(common::RandomBelow(size));
  uint32_t step = 1;
  if (size > 2) {
    step = 1 + static_cast<uint32_t>(common::RandomBelow(size - 1));
    while (std::gcd(step, size) != 1) step = step % (size - 1) + 1;
  }
  const uint32_t attempts = std::min<uint32_t>(size, kMaxRelayPortAttempts);
  common::Error last;
  for (uint32_t i = 0; i < attempts; ++i) {
    const auto port = static_cast<uint16_t>(MinPort + offset);
    auto relay = RelayAddressGeneratorStatic::AllocatePacketConn(network, port);
    if (relay) return relay;
    // Mostly a port in use; any other failure would recur on every port and
    // ends the walk within the bound all the same.
    last = relay.error();
    offset = (offset + step) % size;
  }
  return common::Fail(common::Error::Wrapf(errRelayPortRangeExhausted, "no free relay port in {}-{} after {} tries: {}",
                                           MinPort, MaxPort, attempts, last));
}

common::Error RelayAddressGeneratorPortRange::Validate() {
  if (common::Error err = RelayAddressGeneratorStatic::Validate()) return err;
  if (MinPort == 0 || MinPort > MaxPort) return errRelayPortRangeInvalid;
  return {};
}

}  // namespace turn
