/*
 * Turns bound channels into fast-path entries, and the entries' counters back into the counts that
 * the allocation code takes. Add, Remove and Read first pass the listening address through onWire,
 * so an entry is looked up under the same address it was stored with. Client, listening address
 * and channel number are enough to find it again; relay and peer are needed just to create it.
 */
#include "turn/xdp/channel_offload.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace turn::xdp {

FastPathOffload::FastPathOffload(std::shared_ptr<ChannelFastPath> fastPath, common::IP unspecifiedAs)
    : fastPath_(std::move(fastPath)), unspecifiedAs_(unspecifiedAs) {}

common::Result<common::Addr> FastPathOffload::onWire(const common::Addr& local) const {
  if (!local.ip.IsUnspecified()) return local;
  // Never an entry whose address the program cannot know: it would put a
  // wrong source on the client's or the peer's datagrams.
  if (!unspecifiedAs_.IsV4()) return common::Fail(ErrUnknownLocalAddress);
  return common::Addr::UDP(unspecifiedAs_, local.port);
}

// Both local addresses are resolved before the fast path is called, so a failure here leaves no
// entry behind.
common::Error FastPathOffload::Add(const allocation::OffloadRoute& route) {
  auto listening = onWire(route.listening);
  if (!listening) return listening.error();
  auto relay = onWire(route.relay);
  if (!relay) return relay.error();
  return fastPath_->AddChannel(route.client, *listening, *relay, route.peer, route.number);
}

namespace {

// A failed removal or read yields default counts; the error itself is dropped.
allocation::OffloadCounts countsOf(const common::Result<ChannelCounters>& counters) {
  if (!counters) return {};
  return allocation::OffloadCounts{
      .toPeerDatagrams = counters->ToPeerPackets,
      .toPeerBytes = counters->ToPeerBytes,
      .toClientDatagrams = counters->ToClientPackets,
      .toClientBytes = counters->ToClientBytes,
  };
}

}  // namespace

allocation::OffloadCounts FastPathOffload::Remove(const allocation::OffloadRoute& route) {
  auto listening = onWire(route.listening);
  // Add refuses a route with such a listening address too, so there is no entry to look for.
  if (!listening) return {};
  return countsOf(fastPath_->RemoveChannel(route.client, *listening, route.number));
}

allocation::OffloadCounts FastPathOffload::Read(const allocation::OffloadRoute& route) {
  auto listening = onWire(route.listening);
  if (!listening) return {};
  return countsOf(fastPath_->Counters(route.client, *listening, route.number));
}

std::vector<common::IP> InterfaceIPv4Addresses(const std::vector<std::string>& interfaces) {
  std::vector<common::IP> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before
    // sa_family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
    if (std::find(interfaces.begin(), interfaces.end(), i->ifa_name) == interfaces.end()) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // sin_addr is in network byte order, so its four bytes already lie in the order in which the
    // address is written.
    out.push_back(common::IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), sizeof(sin->sin_addr))));
  }
  freeifaddrs(all);
  return out;
}

}  // namespace turn::xdp
