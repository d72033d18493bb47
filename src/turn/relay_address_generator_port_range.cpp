#include "turn/relay_address_generator_port_range.h"

#include "common/random.h"
#include "turn/allocation/errors.h"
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
  const uint32_t attempts = std::min<uint32_t>(size, kMaxRelayPortAttempts);
  auto relay = bindOneOf(network, MinPort, size, 1, attempts);
  if (relay) return relay;
  return common::Fail(common::Error::Wrapf(errRelayPortRangeExhausted, "no free relay port in {}-{} after {} tries: {}",
                                           MinPort, MaxPort, attempts, relay.error()));
}

common::Result<allocation::RelayPacketConn> RelayAddressGeneratorPortRange::AllocateEvenPacketConn(
    std::string_view network, int maxBinds) {
  if (MinPort == 0 || MinPort > MaxPort) return common::Fail(errRelayPortRangeInvalid);
  const uint32_t firstEven = MinPort + MinPort % 2;
  const uint32_t evens = firstEven > MaxPort ? 0 : (MaxPort - firstEven) / 2 + 1;
  const uint32_t attempts = std::min<uint32_t>(evens, static_cast<uint32_t>(std::max(maxBinds, 0)));
  auto relay = bindOneOf(network, static_cast<uint16_t>(firstEven), evens, 2, attempts);
  if (relay) return relay;
  return common::Fail(common::Error::Wrapf(allocation::errNoEvenPort,
                                           "no free even relay port in {}-{} after {} tries: {}", MinPort, MaxPort,
                                           attempts, relay.error()));
}

common::Result<allocation::RelayPacketConn> RelayAddressGeneratorPortRange::bindOneOf(std::string_view network,
                                                                                      uint16_t first, uint32_t count,
                                                                                      uint32_t stride,
                                                                                      uint32_t attempts) {
  if (count == 0) return common::Fail(common::Error::New("no port to try"));
  // A random start and a random step coprime with the count: every port
  // once, in an order of its own per call, so that sockets taken by earlier
  // calls do not pile up in front of later ones as a plain upward walk would
  // make them.
  uint32_t offset = static_cast<uint32_t>(common::RandomBelow(count));
  uint32_t step = 1;
  if (count > 2) {
    step = 1 + static_cast<uint32_t>(common::RandomBelow(count - 1));
    while (std::gcd(step, count) != 1) step = step % (count - 1) + 1;
  }
  common::Error last = common::Error::New("no port tried");
  for (uint32_t i = 0; i < attempts; ++i) {
    const auto port = static_cast<uint16_t>(first + offset * stride);
    auto relay = RelayAddressGeneratorStatic::AllocatePacketConn(network, port);
    if (relay) return relay;
    // Mostly a port in use; any other failure would recur on every port and
    // ends the walk within the bound all the same.
    last = relay.error();
    offset = (offset + step) % count;
  }
  return common::Fail(last);
}

common::Error RelayAddressGeneratorPortRange::Validate() {
  if (common::Error err = RelayAddressGeneratorStatic::Validate()) return err;
  if (MinPort == 0 || MinPort > MaxPort) return errRelayPortRangeInvalid;
  return {};
}

}  // namespace turn
