/*
 * Turns CIDR text into two 64-bit words plus masks, so that testing an address takes two ANDs and
 * a few compares. IPKey::Of folds an address into the words; Parse folds the network address the
 * same way, derives the masks from the length and refuses leftover host bits. Address and String
 * go back from the words to text. ParseIPPrefixList cuts a list at its commas and hands each
 * trimmed item to Parse.
 */
#include "common/ip_prefix.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace common {

namespace {

uint64_t loadBE64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

void storeBE64(uint64_t v, uint8_t* b) {
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The top n bits of a 64-bit word set (0 <= n <= 64).
uint64_t topBits(int n) { return n == 0 ? 0 : ~uint64_t{0} << (64 - n); }

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Error invalid(std::string_view text, std::string_view why) {
  return Error::Newf("invalid address prefix \"{}\": {}", text, why);
}

}  // namespace

std::optional<IPKey> IPKey::Of(const IP& ip) {
  if (auto v4 = ip.To4()) {
    const auto b = v4->bytes();
    return IPKey{0, uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | b[3], true};
  }
  if (ip.size() != 16) return std::nullopt;
  return IPKey{loadBE64(ip.bytes().data()), loadBE64(ip.bytes().data() + 8), false};
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(invalid(text, "missing /length"));
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view lenText = text.substr(slash + 1);

  auto ip = IP::Parse(addrText);
  if (!ip) return Fail(invalid(text, "not an IP address"));

  int bits = 0;
  const auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
  const bool digitsOnly = !lenText.empty() && std::all_of(lenText.begin(), lenText.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
  // from_chars alone would accept "-1" and stop quietly at the "x" of "8x"; the digit check
  // refuses both. ec catches a number too big for int. "0" passes, "08" does not.
  if (!digitsOnly || ec != std::errc() || end != lenText.data() + lenText.size() ||
      (lenText.size() > 1 && lenText[0] == '0')) {
    return Fail(invalid(text, "length is not a decimal number"));
  }

  const int maxBits = ip->size() == 4 ? 32 : 128;
  if (bits > maxBits) return Fail(invalid(text, fmt::format("length is more than {}", maxBits)));

  IPPrefix p;
  // Parse yields 4 or 16 bytes, so there is always a key to dereference.
  auto key = *IPKey::Of(*ip);
  if (ip->size() == 16 && key.v4) {
    // Written in IPv4-mapped form: the top 96 bits are the mapping itself.
    if (bits < 96) {
      // The mapping's last set bit is the 96th, so a shorter length always leaves it outside the
      // mask and the host-bit check below refuses the prefix.
      key = IPKey{loadBE64(ip->bytes().data()), loadBE64(ip->bytes().data() + 8), false};
    } else {
      bits -= 96;
    }
  }
  p.v4_ = key.v4;
  p.bits_ = static_cast<uint8_t>(bits);
  if (p.v4_) {
    p.maskHi_ = 0;
    // Length 8 gives 0xFF000000; length 0 gives 0, which matches every IPv4 address.
    p.maskLo_ = topBits(bits) >> 32;
  } else {
    // The length fills the high word first: 72 gives a full maskHi_ and the top 8 bits of maskLo_.
    p.maskHi_ = topBits(std::min(bits, 64));
    p.maskLo_ = topBits(std::max(bits - 64, 0));
  }
  // Contains compares masked words with hi_ and lo_ directly, so a stray host bit here would make
  // the prefix match nothing.
  if ((key.hi & ~p.maskHi_) != 0 || (key.lo & ~p.maskLo_) != 0) {
    return Fail(invalid(text, "address has bits set beyond the length"));
  }
  p.hi_ = key.hi;
  p.lo_ = key.lo;
  return p;
}

IP IPPrefix::Address() const {
  if (v4_) {
    return IP::V4(static_cast<uint8_t>(lo_ >> 24), static_cast<uint8_t>(lo_ >> 16), static_cast<uint8_t>(lo_ >> 8),
                  static_cast<uint8_t>(lo_));
  }
  std::array<uint8_t, 16> b{};
  storeBE64(hi_, b.data());
  storeBE64(lo_, b.data() + 8);
  return IP::FromBytes(b);
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", Address().String(), bits_); }

Result<std::vector<IPPrefix>> ParseIPPrefixList(std::string_view text) {
  std::vector<IPPrefix> out;
  if (trim(text).empty()) return out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (item.empty()) return Fail(invalid(item, "empty item in the list"));
    auto p = IPPrefix::Parse(item);
    if (!p) return Fail(p.error());
    out.push_back(*p);
    // After a trailing comma the loop runs once more on empty text, which reports the empty item.
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace common
