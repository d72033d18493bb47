// ChannelData relayed in the kernel: an XDP program on the named interfaces
// that relays the datagrams of bound channels over UDP/IPv4 without waking the
// server, and the maps through which the server tells it which channels are
// bound. Optional: built only with libbpf and bpftool (CMake TURN_XDP), in a
// target of its own (turn_xdp).
//
// The maps are never the source of truth: the server adds a channel after its
// ChannelBind succeeded (peer policy, quotas and ownership checked) and
// removes it when the binding or its allocation ends. Whatever the program
// does not relay (STUN, Send/Data, unbound channels, IPv6, fragments, a route
// it cannot resolve, a result over the MTU) reaches the user-space relay as
// before.
#pragma once

#include "common/addr.h"
#include "common/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace turn::xdp {

inline const common::Error ErrNoInterfaces = common::Error::New("xdp: no interface to attach to");
inline const common::Error ErrNotIPv4 = common::Error::New("xdp: the fast path relays UDP over IPv4 only");
inline const common::Error ErrInvalidChannel = common::Error::New("xdp: channel number outside 0x4000-0x7FFF");
inline const common::Error ErrUnknownChannel = common::Error::New("xdp: no such channel in the fast path");
inline const common::Error ErrTableFull = common::Error::New("xdp: the channel table is full");
inline const common::Error ErrClosed = common::Error::New("xdp: the fast path is closed");

struct FastPathOptions {
  // Interface names in the caller's network namespace.
  std::vector<std::string> Interfaces;
  // Bound channels the maps hold at most (each map is sized for it).
  uint32_t MaxChannels = 16384;
};

// What the program relayed for one channel; bytes are ChannelData payload
// bytes, as the user-space relay counts them.
struct ChannelCounters {
  uint64_t ToPeerPackets = 0;
  uint64_t ToPeerBytes = 0;
  uint64_t ToClientPackets = 0;
  uint64_t ToClientBytes = 0;
};

struct AttachedInterface {
  std::string Name;
  int Index = 0;
  bool Native = false;  // driver mode; false: generic (skb) mode
  // IPv4 forwarding on the interface when attached. The kernel's route
  // lookup from XDP answers only where it is on: elsewhere every datagram
  // passes to the user-space relay.
  bool Forwarding = false;
};

// Thread-safe: the methods take a lock (channels are bound and read rarely;
// the per-datagram work is the kernel's).
class ChannelFastPath {
 public:
  // Loads the program and attaches it to every interface in native mode, or
  // in generic mode where the driver has no XDP. An error says which step the
  // kernel refused and why; nothing stays attached or loaded then.
  static common::Result<std::unique_ptr<ChannelFastPath>> Open(const FastPathOptions& options);

  ~ChannelFastPath();
  ChannelFastPath(const ChannelFastPath&) = delete;
  ChannelFastPath& operator=(const ChannelFastPath&) = delete;

  // Relays channel `number` of the client at `client` (as seen on `listening`,
  // the local address it sends to) through the relay socket at `relay` to
  // `peer`. All addresses IPv4 with ports. Binding the same channel to the
  // same peer again keeps its counters; a channel or a peer bound anew
  // replaces the entries it had.
  common::Error AddChannel(const common::Addr& client, const common::Addr& listening, const common::Addr& relay,
                           const common::Addr& peer, uint16_t number);

  // Removes both directions of the channel and returns what it relayed.
  common::Result<ChannelCounters> RemoveChannel(const common::Addr& client, const common::Addr& listening,
                                                uint16_t number);

  // What the channel relayed so far, summed over the CPUs.
  common::Result<ChannelCounters> Counters(const common::Addr& client, const common::Addr& listening,
                                           uint16_t number) const;

  size_t ChannelCount() const;
  std::vector<AttachedInterface> Interfaces() const;

  // Detaches the program from every interface, clears the maps and unloads
  // it. Idempotent; the destructor calls it.
  void Close();

 private:
  struct State;
  explicit ChannelFastPath(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace turn::xdp
