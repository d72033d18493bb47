// Network interfaces and their addresses: the record that the host reports
// for each of its interfaces, and that a virtual stack keeps for lo0 and eth0.
#pragma once

#include "common/error.h"
#include "common/ip.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace net {

// Interface::Addrs of an interface without addresses.
inline const common::Error errNoAddressAssigned = common::Error::New("no address assigned");

// An IP address with its network mask ("10.0.0.1/24").
struct IPNet {
  common::IP ip;
  common::IP mask;  // same length as ip

  // Parses "a.b.c.d/n" or "v6/n"; ip keeps the host bits as written.
  static common::Result<IPNet> ParseCIDR(std::string_view text);
  // The mask of `ones` leading one bits over `bits` (32 or 128) bits.
  static common::IP CIDRMask(int ones, int bits);

  bool Contains(const common::IP& other) const;
  // The number of leading one bits of the mask; -1 if the mask is not canonical.
  int PrefixLength() const;
  // "ip/prefix"
  std::string String() const;
};

// An address of an interface: an IP with its mask, or a bare IP.
using InterfaceAddr = std::variant<IPNet, common::IP>;

// The IP of either kind of address.
inline const common::IP& AddrIP(const InterfaceAddr& a) {
  if (const auto* n = std::get_if<IPNet>(&a)) return n->ip;
  return std::get<common::IP>(a);
}

// Interface flags, as the host reports them.
enum InterfaceFlag : uint32_t {
  kFlagUp = 1,
  kFlagBroadcast = 2,
  kFlagLoopback = 4,
  kFlagPointToPoint = 8,
  kFlagMulticast = 16,
};

// The record the host reports for an interface.
struct InterfaceBase {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
};

// An interface with its addresses. Shared between a stack and the router that
// assigns its addresses, so the address list has a lock of its own.
class Interface {
 public:
  explicit Interface(InterfaceBase base) : base_(std::move(base)) {}

  const InterfaceBase& Base() const { return base_; }
  int Index() const { return base_.Index; }
  int MTU() const { return base_.MTU; }
  const std::string& Name() const { return base_.Name; }
  const std::vector<uint8_t>& HardwareAddr() const { return base_.HardwareAddr; }
  uint32_t Flags() const { return base_.Flags; }

  void AddAddr(InterfaceAddr addr);
  // The addresses, or errNoAddressAssigned when there are none.
  common::Result<std::vector<InterfaceAddr>> Addrs() const;
  // Calls fn for each address in order until it returns true; no copy.
  template <typename F>
  bool AnyAddr(F&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& a : addrs_) {
      if (fn(a)) return true;
    }
    return false;
  }

 private:
  InterfaceBase base_;
  mutable std::mutex mu_;
  std::vector<InterfaceAddr> addrs_;
};

// "aa:bb:cc:dd:ee:ff"
std::string HardwareAddrString(const std::vector<uint8_t>& mac);

}  // namespace net
