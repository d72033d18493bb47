// One client's relayed transport address (RFC 5766 section 5): the relay
// socket, the permissions and channel bindings that let peers through, the
// lifetime, and the relay loop that forwards what peers send to the client.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/packet_conn.h"
#include "common/timer.h"
#include "turn/allocation/expiry_timer.h"
#include "logging/logger.h"
#include "turn/allocation/channel_bind.h"
#include "turn/allocation/five_tuple.h"
#include "turn/allocation/permission.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace turn::allocation {

class Manager;

// Size of the relay loop's receive buffer: a peer datagram larger than this
// is dropped, never relayed cut short.
inline constexpr size_t kRelayBufferSize = 1500;

// Lock order: Manager::lock, then channelBindingsLock, then permissionsLock.
class Allocation : public std::enable_shared_from_this<Allocation> {
 public:
  // Prefer NewAllocation. The manager fills RelaySocket, RelayAddr and the
  // lifetime timer before it publishes the allocation.
  Allocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
             std::shared_ptr<logging::LeveledLogger> log);
  ~Allocation();

  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  common::Addr RelayAddr;  // the relayed transport address reported to the client
  ::turn::allocation::Protocol Protocol = 0;
  std::shared_ptr<common::PacketConn> TurnSocket;   // the server's listening socket
  std::shared_ptr<common::PacketConn> RelaySocket;  // bound to RelayAddr; owned by the allocation

  const FiveTuple& GetFiveTuple() const { return fiveTuple; }

  // The permission installed for the address's IP, or null.
  std::shared_ptr<Permission> GetPermission(const common::Addr& addr) const;
  // Installs `p` for its peer IP, or refreshes the one already installed for
  // that IP (then `p` is dropped).
  void AddPermission(std::shared_ptr<Permission> p);
  // Removes the permission for the address's IP; does not stop its timer.
  void RemovePermission(const common::Addr& addr);

  // Installs `c` for `lifetime`, or refreshes the identical binding already
  // installed; either way installs or refreshes the peer's permission. A
  // number bound to another peer, or a peer bound to another number, is
  // errSameChannelDifferentPeer and changes nothing.
  common::Error AddChannelBind(std::shared_ptr<ChannelBind> c, common::Timer::Duration lifetime);
  // Removes the newest binding with that number; false when there is none.
  bool RemoveChannelBind(uint16_t number);
  std::shared_ptr<ChannelBind> GetChannelByNumber(uint16_t number) const;
  // The binding whose peer equals `addr` by AddrEqual, or null.
  std::shared_ptr<ChannelBind> GetChannelByAddr(const common::Addr& addr) const;

  // Re-arms the allocation's lifetime.
  void Refresh(common::Timer::Duration lifetime);

  // Stops every timer and closes the relay socket (which ends the relay
  // loop). Only the first call does anything; later ones succeed at once.
  common::Error Close();

 private:
  friend class Manager;

  // RFC 5766 section 8: a permission covers every port of the peer IP, so the
  // key is the IP alone; addresses that are neither UDP nor TCP share nullopt.
  using PermissionKey = std::optional<common::IP>;
  static PermissionKey permissionKey(const common::Addr& addr);

  // The relay loop: peer datagrams to the client, until the relay socket
  // fails; then it deletes the allocation through the manager.
  asio::awaitable<void> packetHandler(std::shared_ptr<Manager> m);

  const FiveTuple fiveTuple;
  const std::shared_ptr<logging::LeveledLogger> log;

  mutable std::shared_mutex permissionsLock;
  std::unordered_map<PermissionKey, std::shared_ptr<Permission>> permissions;

  mutable std::shared_mutex channelBindingsLock;
  std::vector<std::shared_ptr<ChannelBind>> channelBindings;  // oldest first

  std::unique_ptr<ExpiryTimer> lifetimeTimer;  // set by the manager before publication
  common::Timer::Duration permissionTimeout = kPermissionTimeout;
  std::atomic<bool> closed{false};
};

std::shared_ptr<Allocation> NewAllocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                                          std::shared_ptr<logging::LeveledLogger> log);

}  // namespace turn::allocation
