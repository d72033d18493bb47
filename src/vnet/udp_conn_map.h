// The connections of one virtual stack by local port, with the rules by which
// connections share a port.
#pragma once

#include "vnet/udp_conn.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vnet {

inline const common::Error errAddressAlreadyInUse = common::Error::New("address already in use");
inline const common::Error errNoSuchUDPConn = common::Error::New("no such UDPConn");
inline const common::Error errCannotRemoveUnspecifiedIP =
    common::Error::New("cannot remove an unspecified IP by the specified IP");

// Keyed by each connection's bound address. Several connections share a port
// only when each is bound to a different specific IP; one bound to the
// unspecified IP holds the port alone.
class udpConnMap {
 public:
  common::Error insert(std::shared_ptr<UDPConn> conn);
  // The connection that receives datagrams for `addr`: for an unspecified IP
  // the first on the port, else the first bound to that IP or unspecified.
  std::shared_ptr<UDPConn> find(const common::Addr& addr);
  common::Error remove(const common::Addr& addr);  // `delete`
  int size();

 private:
  std::mutex mutex_;
  std::map<int, std::vector<std::shared_ptr<UDPConn>>> portMap_;
};

}  // namespace vnet
