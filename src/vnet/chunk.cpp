/*
 * Implements the UDP chunk that carries a datagram through the virtual network, and the counter
 * behind chunk tags. IP and port are stored apart and joined into an Addr on request. The setters
 * parse their text before they write either half, which is what keeps a chunk intact on failure.
 */
#include "vnet/chunk.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace vnet {

namespace {

std::atomic<uint64_t> tagCtr{0};

common::Result<common::Addr> ParseUDPAddr(std::string_view address) {
  return common::Addr::Parse(common::Network::kUDP, address);
}

}  // namespace

std::string FormatBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The largest 64-bit value takes 13 digits in base 36, so 16 characters are enough.
  char buf[16];
  int i = sizeof(buf);
  // Digits come out lowest first, so the buffer fills from its end: 71 stores "z" (35), then "1",
  // giving "1z". Testing after the first round makes 0 come out as "0".
  do {
    buf[--i] = kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf + i, sizeof(buf) - i);
}

std::string nextTag() { return FormatBase36(tagCtr.fetch_add(1) + 1); }

chunkUDP::chunkUDP(const common::Addr& src, const common::Addr& dst, std::span<const uint8_t> data)
    : sourcePort_(src.port), destinationPort_(dst.port), userData_(data.begin(), data.end()) {
  ip_.sourceIP = src.ip;
  ip_.destinationIP = dst.ip;
}

// The copy keeps the tag and the timestamp as well as the payload.
std::shared_ptr<Chunk> chunkUDP::Clone() const { return std::make_shared<chunkUDP>(*this); }

common::Addr chunkUDP::DestinationAddr() const { return common::Addr::UDP(ip_.destinationIP, destinationPort_); }

common::Addr chunkUDP::SourceAddr() const { return common::Addr::UDP(ip_.sourceIP, sourcePort_); }

std::string chunkUDP::String() const {
  return fmt::format("{} chunk {} {} => {}", Network(), ip_.tag, SourceAddr(), DestinationAddr());
}

common::Error chunkUDP::setDestinationAddr(std::string_view address) {
  auto addr = ParseUDPAddr(address);
  if (!addr) return addr.error();
  ip_.destinationIP = addr->ip;
  destinationPort_ = addr->port;
  return {};
}

common::Error chunkUDP::setSourceAddr(std::string_view address) {
  auto addr = ParseUDPAddr(address);
  if (!addr) return addr.error();
  ip_.sourceIP = addr->ip;
  sourcePort_ = addr->port;
  return {};
}

common::Clock::time_point chunkUDP::setTimestamp() {
  ip_.timestamp = common::Clock::now();
  return ip_.timestamp;
}

}  // namespace vnet
