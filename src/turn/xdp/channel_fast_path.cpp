/*
 * Attaches an XDP program to network interfaces through libbpf and keeps its maps in step with the
 * channels that callers add and remove. Open does all the setup and hands out an object only once
 * every interface is attached. Afterwards each change goes to the kernel maps and to two
 * user-space tables, one keyed by client and channel, the other by peer and relay address. Both
 * directions of a channel share one counter slot, reused after removal. One mutex guards this
 * state, and a null skeleton pointer marks it closed.
 */
#include "turn/xdp/channel_fast_path.h"

#include "turn/proto/attributes.h"
#include "turn/xdp/channel_maps.h"

#include "turn/xdp/channel_fast_path.skel.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace turn::xdp {

namespace {

using common::Addr;
using common::Error;
using common::Result;

// The largest table we let a caller ask for: each map holds this many
// entries, the counters this many per CPU.
constexpr uint32_t maxChannelLimit = 1u << 20;

// libbpf reports why a step failed (a verifier refusal, a missing BTF) only
// through its print callback. The last warning of this thread is kept,
// bounded, and added to the error; nothing is printed.
thread_local std::string lastLibbpfWarning;

int keepLibbpfWarning(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) return 0;
  char line[512];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  if (n > 0) {
    // vsnprintf returns the length the whole message would have had, so it is capped at what the
    // buffer holds: a 700-character warning gives n = 700 but a view of 511.
    std::string_view text(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    lastLibbpfWarning.assign(text);
  }
  return 0;
}

// Only the first character of the proc entry counts. An entry that cannot be opened reads as
// forwarding off.
bool forwardingOn(const std::string& ifname) {
  FILE* f = std::fopen(fmt::format("/proc/sys/net/ipv4/conf/{}/forwarding", ifname).c_str(), "r");
  if (f == nullptr) return false;
  const int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

void quietLibbpf() {
  // The libbpf print callback is process-wide, so it is installed once however many objects are
  // opened. The text it keeps is per thread.
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(keepLibbpfWarning); });
}

// strerror is not thread-safe; the system category's message is.
std::string errnoText(int err) { return std::system_category().message(err); }

// Takes the error number as an argument because the caller must save errno before any cleanup call
// overwrites it. The kept warning is used up here, so it cannot turn up again in a later,
// unrelated error.
Error kernelError(std::string_view what, int err) {
  std::string text = fmt::format("xdp: {}: {}", what, errnoText(err));
  if (!lastLibbpfWarning.empty()) {
    text += fmt::format(" (libbpf: {})", lastLibbpfWarning);
    lastLibbpfWarning.clear();
  }
  return Error::New(std::move(text));
}

// The IPv4 address in network byte order, or nullopt for IPv6.
std::optional<uint32_t> ipv4(const Addr& a) {
  // An address of another network than UDP is refused here as well, and callers report both cases
  // as ErrNotIPv4.
  if (a.net != common::Network::kUDP) return std::nullopt;
  const auto v4 = a.ip.To4();
  if (!v4) return std::nullopt;
  uint32_t out = 0;
  std::memcpy(&out, v4->bytes().data(), 4);
  return out;
}

// Hashes the raw bytes of a key, including any padding, so keys meant to be equal must agree in
// every byte. The helpers here start each key from a zero-initialised struct.
template <typename T>
struct BytesHash {
  size_t operator()(const T& v) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&v), sizeof(v)));
  }
};

template <typename T>
struct BytesEqual {
  bool operator()(const T& a, const T& b) const noexcept { return std::memcmp(&a, &b, sizeof(T)) == 0; }
};

// Builds the key exactly as the XDP program does for an arriving datagram. Addresses and ports
// stay in network order, since the program copies them from the headers, but the channel is in
// host order, since the program converts it with bpf_ntohs before the lookup.
Result<turn_xdp_client_key> clientKey(const Addr& client, const Addr& listening, uint16_t number) {
  const auto c = ipv4(client);
  const auto l = ipv4(listening);
  if (!c || !l) return common::Fail(ErrNotIPv4);
  if (!proto::isChannelNumberValid(number)) return common::Fail(ErrInvalidChannel);
  turn_xdp_client_key key{};
  key.client_ip = *c;
  key.listen_ip = *l;
  key.client_port = htons(client.port);
  key.listen_port = htons(listening.port);
  key.channel = number;
  return key;
}

}  // namespace

// Its methods take no lock themselves: once the object is shared, the caller must hold mu. An
// entry in channels has its counterpart in byPeer, and both are changed together.
struct ChannelFastPath::State {
  struct Channel {
    turn_xdp_client_value toPeer;
    turn_xdp_peer_key peerKey;
  };

  mutable std::mutex mu;
  channel_fast_path_bpf* skel = nullptr;
  std::vector<AttachedInterface> interfaces;
  std::vector<int> links;  // one XDP link per interface: closing it detaches
  uint32_t capacity = 0;
  std::unordered_map<turn_xdp_client_key, Channel, BytesHash<turn_xdp_client_key>, BytesEqual<turn_xdp_client_key>>
      channels;
  // Reverse index from peer and relay address to the owning channel. The kernel's peer map has one
  // entry for such a pair, so AddChannel uses this to find the channel it must displace.
  std::unordered_map<turn_xdp_peer_key, turn_xdp_client_key, BytesHash<turn_xdp_peer_key>,
                     BytesEqual<turn_xdp_peer_key>>
      byPeer;
  std::vector<uint32_t> freeSlots;
  uint32_t nextSlot = 0;
  // The kernel copies one value per possible CPU in or out of a per-CPU array, so this needs that
  // many elements. Being shared scratch space, it is another reason to hold the lock.
  std::vector<turn_xdp_counters> perCPU;  // scratch for reading and zeroing counters

  int clientMap() const { return bpf_map__fd(skel->maps.client_channels); }
  int peerMap() const { return bpf_map__fd(skel->maps.peer_channels); }
  int counterMap() const { return bpf_map__fd(skel->maps.channel_counters); }

  Result<ChannelCounters> readCounters(uint32_t slot) {
    if (bpf_map_lookup_elem(counterMap(), &slot, perCPU.data()) != 0) {
      return common::Fail(kernelError("reading the channel counters", errno));
    }
    ChannelCounters sum;
    for (const auto& c : perCPU) {
      sum.ToPeerPackets += c.to_peer_packets;
      sum.ToPeerBytes += c.to_peer_bytes;
      sum.ToClientPackets += c.to_client_packets;
      sum.ToClientBytes += c.to_client_bytes;
    }
    return sum;
  }

  // Deletes both directions from the maps first, so that the counters read
  // afterwards miss at most what a CPU was relaying at that moment.
  Result<ChannelCounters> remove(const turn_xdp_client_key& key) {
    auto it = channels.find(key);
    if (it == channels.end()) return common::Fail(ErrUnknownChannel);
    // A copy, because the peer key and slot are still needed after the table entry is erased.
    const Channel ch = it->second;
    bpf_map_delete_elem(clientMap(), &key);
    bpf_map_delete_elem(peerMap(), &ch.peerKey);
    channels.erase(it);
    byPeer.erase(ch.peerKey);
    auto counters = readCounters(ch.toPeer.slot);
    // The slot is freed only after its counters are read, and also when reading fails: the channel
    // is gone even if the caller gets an error.
    freeSlots.push_back(ch.toPeer.slot);
    return counters;
  }

  // Prefers freed slots to unused ones. With capacity 3, slots 0, 1 and 2 go out in turn; once 1
  // is freed, the next call returns 1. Zeroing the slot on every CPU keeps a new channel from
  // inheriting the totals of the previous one.
  Result<uint32_t> takeSlot() {
    uint32_t slot;
    if (!freeSlots.empty()) {
      slot = freeSlots.back();
      freeSlots.pop_back();
    } else if (nextSlot < capacity) {
      slot = nextSlot++;
    } else {
      return common::Fail(ErrTableFull);
    }
    std::fill(perCPU.begin(), perCPU.end(), turn_xdp_counters{});
    if (bpf_map_update_elem(counterMap(), &slot, perCPU.data(), BPF_ANY) != 0) {
      const int err = errno;
      freeSlots.push_back(slot);
      return common::Fail(kernelError("zeroing the channel counters", err));
    }
    return slot;
  }

  // Detaches first, so the program stops running on the interfaces before its maps are emptied.
  // The map descriptors belong to the skeleton, so entries are deleted before it is destroyed. It
  // also copes with a half-finished Open and with a second call.
  void close() {
    for (int fd : links) ::close(fd);
    links.clear();
    if (skel != nullptr) {
      for (const auto& [key, ch] : channels) {
        bpf_map_delete_elem(clientMap(), &key);
        bpf_map_delete_elem(peerMap(), &ch.peerKey);
      }
      channel_fast_path_bpf__destroy(skel);
      skel = nullptr;
    }
    channels.clear();
    byPeer.clear();
    interfaces.clear();
  }
};

ChannelFastPath::ChannelFastPath(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChannelFastPath::~ChannelFastPath() { Close(); }

Result<std::unique_ptr<ChannelFastPath>> ChannelFastPath::Open(const FastPathOptions& options) {
  if (options.Interfaces.empty()) return common::Fail(ErrNoInterfaces);
  if (options.MaxChannels == 0 || options.MaxChannels > maxChannelLimit) {
    return common::Fail(Error::Newf("xdp: MaxChannels {} outside 1-{}", options.MaxChannels, maxChannelLimit));
  }
  auto state = std::make_unique<State>();
  for (const auto& name : options.Interfaces) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return common::Fail(Error::Newf("xdp: no interface named {}", name));
    bool seen = false;
    // Duplicates are found by index, not by name, and the first name given is kept.
    for (const auto& i : state->interfaces) seen = seen || i.Index == static_cast<int>(index);
    if (!seen) state->interfaces.push_back(AttachedInterface{name, static_cast<int>(index), false});
  }

  quietLibbpf();
  lastLibbpfWarning.clear();
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return common::Fail(kernelError("counting the CPUs", -cpus));
  state->perCPU.resize(static_cast<size_t>(cpus));
  state->capacity = options.MaxChannels;

  state->skel = channel_fast_path_bpf__open();
  if (state->skel == nullptr) return common::Fail(kernelError("opening the program", errno));
  auto& maps = state->skel->maps;
  // Map sizes are fixed when the maps are created during load, so they must be set between open
  // and load. The counters need as many entries as there are channels, because takeSlot hands out
  // slots 0 to MaxChannels - 1.
  for (bpf_map* m : {maps.client_channels, maps.peer_channels, maps.channel_counters}) {
    if (int err = bpf_map__set_max_entries(m, options.MaxChannels); err != 0) {
      state->close();
      return common::Fail(kernelError("sizing the maps", -err));
    }
  }
  // The far ends of veth pairs (tests) load the pass-through program from
  // this object on their own; here it is not needed.
  bpf_program__set_autoload(state->skel->progs.turn_xdp_pass, false);
  if (int err = channel_fast_path_bpf__load(state->skel); err != 0) {
    state->close();
    return common::Fail(kernelError("loading the program", -err));
  }

  const int prog = bpf_program__fd(state->skel->progs.turn_channel_fast_path);
  const int txPorts = bpf_map__fd(maps.tx_ports);
  for (auto& iface : state->interfaces) {
    bpf_link_create_opts opts{};
    opts.sz = sizeof(opts);
    opts.flags = XDP_FLAGS_DRV_MODE;
    // The program can run on this interface as soon as the link exists. The channel maps are still
    // empty, so it passes every datagram to the stack until AddChannel fills them.
    int link = bpf_link_create(prog, iface.Index, BPF_XDP, &opts);
    const int nativeErr = errno;
    // A failed native attempt may have left a warning, which would otherwise be attached to a
    // later error although generic mode succeeded.
    lastLibbpfWarning.clear();
    if (link >= 0) {
      iface.Native = true;
    } else {
      opts.flags = XDP_FLAGS_SKB_MODE;
      link = bpf_link_create(prog, iface.Index, BPF_XDP, &opts);
      if (link < 0) {
        const int genericErr = errno;
        state->close();
        return common::Fail(Error::Newf("xdp: attaching to {}: native mode: {}; generic mode: {}", iface.Name,
                                        errnoText(nativeErr), errnoText(genericErr)));
      }
    }
    // Recorded before the next step that can fail, so that close() detaches this interface too.
    state->links.push_back(link);
    iface.Forwarding = forwardingOn(iface.Name);
    const auto index = static_cast<uint32_t>(iface.Index);
    // Key and value are both the interface index, because the program looks up and redirects by
    // the egress index. The map holds 64 entries, so a 65th distinct interface fails here.
    if (bpf_map_update_elem(txPorts, &index, &index, BPF_ANY) != 0) {
      const int err = errno;
      // Copied because close() empties the interface list that iface refers into.
      const std::string name = iface.Name;
      state->close();
      return common::Fail(kernelError(fmt::format("adding {} to the redirect targets", name), err));
    }
  }
  return std::unique_ptr<ChannelFastPath>(new ChannelFastPath(std::move(state)));
}

// Addresses are checked before the lock is taken. Old entries that conflict are removed before a
// slot is taken, so rebinding works even when the table is full. If a later step fails, the
// displaced channel stays removed and its datagrams take the stack.
Error ChannelFastPath::AddChannel(const Addr& client, const Addr& listening, const Addr& relay, const Addr& peer,
                                  uint16_t number) {
  auto key = clientKey(client, listening, number);
  if (!key) return key.error();
  const auto r = ipv4(relay);
  const auto p = ipv4(peer);
  if (!r || !p) return ErrNotIPv4;

  State::Channel ch{};
  ch.toPeer.relay_ip = *r;
  ch.toPeer.peer_ip = *p;
  ch.toPeer.relay_port = htons(relay.port);
  ch.toPeer.peer_port = htons(peer.port);
  ch.peerKey.peer_ip = *p;
  ch.peerKey.relay_ip = *r;
  ch.peerKey.peer_port = htons(peer.port);
  ch.peerKey.relay_port = htons(relay.port);

  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  if (s.skel == nullptr) return ErrClosed;
  if (auto it = s.channels.find(*key); it != s.channels.end()) {
    // The same binding refreshed: nothing to change.
    if (BytesEqual<turn_xdp_peer_key>{}(it->second.peerKey, ch.peerKey)) return {};
    (void)s.remove(*key);
  }
  // Another channel may already lead to this peer through the same relay address: if 0x4000 did
  // and 0x4001 is now bound to it, 0x4000 loses both its directions.
  if (auto it = s.byPeer.find(ch.peerKey); it != s.byPeer.end()) (void)s.remove(it->second);

  auto slot = s.takeSlot();
  if (!slot) return slot.error();
  ch.toPeer.slot = *slot;

  turn_xdp_peer_value toClient{};
  toClient.listen_ip = key->listen_ip;
  toClient.client_ip = key->client_ip;
  toClient.listen_port = key->listen_port;
  toClient.client_port = key->client_port;
  toClient.channel = number;
  toClient.slot = *slot;

  if (bpf_map_update_elem(s.peerMap(), &ch.peerKey, &toClient, BPF_ANY) != 0) {
    const int err = errno;
    s.freeSlots.push_back(*slot);
    return kernelError("adding the peer's entry", err);
  }
  if (bpf_map_update_elem(s.clientMap(), &*key, &ch.toPeer, BPF_ANY) != 0) {
    const int err = errno;
    // Takes back the peer's entry so that a failed call does not leave one direction relaying
    // alone.
    bpf_map_delete_elem(s.peerMap(), &ch.peerKey);
    s.freeSlots.push_back(*slot);
    return kernelError("adding the client's entry", err);
  }
  // The user-space tables are filled only after both maps have accepted their entries, so a failed
  // call adds nothing to them.
  s.channels.emplace(*key, ch);
  s.byPeer.emplace(ch.peerKey, *key);
  return {};
}

Result<ChannelCounters> ChannelFastPath::RemoveChannel(const Addr& client, const Addr& listening, uint16_t number) {
  auto key = clientKey(client, listening, number);
  if (!key) return common::Fail(key.error());
  std::lock_guard lock(state_->mu);
  if (state_->skel == nullptr) return common::Fail(ErrClosed);
  return state_->remove(*key);
}

Result<ChannelCounters> ChannelFastPath::Counters(const Addr& client, const Addr& listening, uint16_t number) const {
  auto key = clientKey(client, listening, number);
  if (!key) return common::Fail(key.error());
  std::lock_guard lock(state_->mu);
  if (state_->skel == nullptr) return common::Fail(ErrClosed);
  auto it = state_->channels.find(*key);
  if (it == state_->channels.end()) return common::Fail(ErrUnknownChannel);
  // The slot is read without being reset, so repeated calls return running totals.
  return state_->readCounters(it->second.toPeer.slot);
}

size_t ChannelFastPath::ChannelCount() const {
  std::lock_guard lock(state_->mu);
  return state_->channels.size();
}

std::vector<AttachedInterface> ChannelFastPath::Interfaces() const {
  std::lock_guard lock(state_->mu);
  return state_->interfaces;
}

// The State object outlives the close, so later calls find the null skeleton and return ErrClosed,
// while the channel count and interface list are simply empty.
void ChannelFastPath::Close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->close();
}

}  // namespace turn::xdp
