// The XDP fast path as the server's ChannelOffload: each bound channel the
// allocations hand over becomes an entry of the kernel program's maps, and
// its counters come back when the binding ends.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/ip.h"
#include "turn/allocation/channel_offload.h"
#include "turn/xdp/channel_fast_path.h"

#include <memory>
#include <string>
#include <vector>

namespace turn::xdp {

inline const common::Error ErrUnknownLocalAddress =
    common::Error::New("xdp: the server address on the wire is not known for a socket bound to 0.0.0.0");

class FastPathOffload : public allocation::ChannelOffload {
 public:
  // `unspecifiedAs` is the address written for a listening or relay socket
  // bound to 0.0.0.0: the address the kernel gives the replies of such a
  // socket, which the caller knows (an address of the attached interfaces);
  // not valid: channels through such sockets stay in user space.
  FastPathOffload(std::shared_ptr<ChannelFastPath> fastPath, common::IP unspecifiedAs);

  common::Error Add(const allocation::OffloadRoute& route) override;
  allocation::OffloadCounts Remove(const allocation::OffloadRoute& route) override;
  allocation::OffloadCounts Read(const allocation::OffloadRoute& route) override;

  const std::shared_ptr<ChannelFastPath>& FastPath() const { return fastPath_; }

 private:
  // The address the fast path writes for a socket's local address.
  common::Result<common::Addr> onWire(const common::Addr& local) const;

  const std::shared_ptr<ChannelFastPath> fastPath_;
  const common::IP unspecifiedAs_;
};

// The IPv4 addresses of the named interfaces, in the caller's network
// namespace (empty when they cannot be read).
std::vector<common::IP> InterfaceIPv4Addresses(const std::vector<std::string>& interfaces);

}  // namespace turn::xdp
