/*
 * Folds the flat getifaddrs list into one entry per interface name, sorts the entries by kernel
 * index and turns them into shared Interface objects. The list has a record per interface and
 * address, so an AF_PACKET record supplies the hardware address and IPv4 or IPv6 records add
 * addresses to the same entry. An MTU that cannot be read is left at 0 and the interface is still
 * listed.
 */
#include "net/host_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace net {

namespace {

uint32_t FlagsOf(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  return out;
}

std::optional<common::IP> IPOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    return common::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    return common::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
  }
  return std::nullopt;
}

// The ioctl needs a socket only as a handle to the kernel; nothing is sent on it.
int MTUOf(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // Copying one byte less than the field into a zeroed request keeps the name terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

}  // namespace

std::vector<std::shared_ptr<Interface>> HostInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};

  struct Entry {
    InterfaceBase base;
    std::vector<InterfaceAddr> addrs;
  };
  std::vector<Entry> entries;
  // The returned reference points into `entries` and is invalidated by the next push_back, so the
  // loop below looks it up anew for each record.
  auto entry_of = [&](const ifaddrs* ifa) -> Entry& {
    for (auto& e : entries) {
      if (e.base.Name == ifa->ifa_name) return e;
    }
    Entry e;
    e.base.Name = ifa->ifa_name;
    e.base.Index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
    e.base.MTU = MTUOf(ifa->ifa_name);
    e.base.Flags = FlagsOf(ifa->ifa_flags);
    entries.push_back(std::move(e));
    return entries.back();
  };

  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    Entry& e = entry_of(ifa);
    // Tested after entry_of, so an interface without an address is still listed.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // An all-zero address, as loopback reports, leaves HardwareAddr unset.
      if (ll->sll_halen > 0 && std::any_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](uint8_t b) { return b; })) {
        e.base.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      }
      continue;
    }
    auto ip = IPOf(ifa->ifa_addr);
    if (!ip) continue;
    auto mask = IPOf(ifa->ifa_netmask);
    // A missing mask, or one of the other family, leaves the address to be added without a mask.
    if (mask && mask->size() == ip->size()) {
      e.addrs.emplace_back(IPNet{*ip, *mask});
    } else {
      e.addrs.emplace_back(*ip);
    }
  }
  ::freeifaddrs(list);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.base.Index < b.base.Index; });
  std::vector<std::shared_ptr<Interface>> out;
  for (auto& e : entries) {
    auto ifc = std::make_shared<Interface>(std::move(e.base));
    for (auto& a : e.addrs) ifc->AddAddr(std::move(a));
    out.push_back(std::move(ifc));
  }
  return out;
}

}  // namespace net
