/*
 * Searches for an even relay port by opening one datagram socket after another on ports the
 * network picks, closing the odd ones and returning the first even one still open.
 */
#include "turn/allocation/relay_address_generator.h"

#include "turn/allocation/errors.h"

namespace turn::allocation {

common::Result<RelayPacketConn> RelayAddressGenerator::AllocateEvenPacketConn(std::string_view network,
                                                                              int maxBinds) {
  // With maxBinds of 0 the loop body does not run and the result is errNoEvenPort, wrapped.
  for (int bind = 0; bind < maxBinds; ++bind) {
    auto relay = AllocatePacketConn(network, 0);
    if (!relay) return relay;
    if (!relay->conn) return common::Fail(common::Error::New("relay address generator returned no socket"));
    if (relay->relayAddr.net != common::Network::kUDP) {
      (void)relay->conn->Close();
      return common::Fail(common::errNotUDPAddress);
    }
    if (relay->relayAddr.port % 2 == 0) return relay;
    // A failed close ends the search, even with tries left.
    if (common::Error err = relay->conn->Close()) return common::Fail(err);
  }
  return common::Fail(common::Error::Wrapf(errNoEvenPort, "no even relay port after {} tries", maxBinds));
}

}  // namespace turn::allocation
