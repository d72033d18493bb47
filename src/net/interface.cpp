/*
 * Parses and tests IP networks in CIDR form and keeps an interface's address list under a lock.
 * ParseCIDR builds its mask with CIDRMask, Contains compares addresses through that mask, and
 * String recovers the prefix length from it.
 */
#include "net/interface.h"


#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace net {

common::IP IPNet::CIDRMask(int ones, int bits) {
  uint8_t bytes[16] = {};
  for (int i = 0; i < bits / 8; ++i) {
    // For 20 ones over 32 bits, `take` is 8, 8, 4 and 0, giving ff ff f0 00.
    int take = std::clamp(ones - i * 8, 0, 8);
    // Shifting 0xff00 right moves ones into the low byte, which the cast keeps: a shift of 4 gives
    // 0x0ff0, so f0.
    bytes[i] = static_cast<uint8_t>(0xff00u >> take);
  }
  return common::IP::FromBytes(std::span<const uint8_t>(bytes, bits / 8));
}

common::Result<IPNet> IPNet::ParseCIDR(std::string_view text) {
  auto invalid = [&] { return common::Fail(common::Error::Newf("invalid CIDR address: {}", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto ip = common::IP::Parse(text.substr(0, slash));
  if (!ip) return invalid();
  std::string_view len_text = text.substr(slash + 1);
  int ones = -1;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), ones);
  int bits = static_cast<int>(ip->size()) * 8;
  // Requiring `end` at the end of the text rejects "24x"; the upper bound is 32 or 128 depending
  // on the parsed address.
  if (ec != std::errc() || end != len_text.data() + len_text.size() || ones < 0 || ones > bits) return invalid();
  return IPNet{*ip, CIDRMask(ones, bits)};
}

bool IPNet::Contains(const common::IP& other) const {
  common::IP a = ip, b = other;
  if (ip.IsV4() != other.IsV4()) return false;
  if (ip.IsV4()) {
    a = *ip.To4();
    b = *other.To4();
  }
  if (a.size() != mask.size() || b.size() != mask.size()) return false;
  auto ab = a.bytes(), bb = b.bytes(), mb = mask.bytes();
  for (size_t i = 0; i < mb.size(); ++i) {
    if ((ab[i] & mb[i]) != (bb[i] & mb[i])) return false;
  }
  return true;
}

int IPNet::PrefixLength() const {
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t b : mask.bytes()) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      // A one after a zero, as in ff 00 ff 00, has no prefix length.
      if (set && zero_seen) return -1;
      if (set) ++ones;
      else zero_seen = true;
    }
  }
  return ones;
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip, PrefixLength()); }

void Interface::AddAddr(InterfaceAddr addr) {
  std::lock_guard lock(mu_);
  addrs_.push_back(std::move(addr));
}

common::Result<std::vector<InterfaceAddr>> Interface::Addrs() const {
  // The list is copied under the lock, so the caller can use its copy while AddAddr runs.
  std::lock_guard lock(mu_);
  if (addrs_.empty()) return common::Fail(errNoAddressAssigned);
  return addrs_;
}

std::string HardwareAddrString(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", mac[i]);
  }
  return out;
}

}  // namespace net
