/*
 * Rewrites the source of chunks that leave a router's network and the destination of chunks that
 * enter it. One-to-one mode swaps an IP for its partner at the same index of the two lists and
 * keeps the port. In translation mode an outbound chunk creates or refreshes a mapping, and an
 * inbound chunk passes only through such a mapping. Both translate methods hold mutex_ exclusively
 * and return a changed clone. Expired mappings are dropped when a lookup meets them, not by a
 * timer.
 */
#include "vnet/nat.h"

#include "logging/default_logger.h"

#include <fmt/format.h>

namespace vnet {

using common::Addr;
using common::Error;

common::Result<std::shared_ptr<networkAddressTranslator>> newNAT(natConfig config) {
  NATType& t = config.natType;
  if (t.Mode == NATModeOneToOne) {
    t.MappingBehavior = EndpointIndependent;
    t.FilteringBehavior = EndpointIndependent;
    t.PortPreservation = true;
    t.MappingLifeTime = std::chrono::nanoseconds(0);
    if (config.mappedIPs.empty()) return common::Fail(errNATRequiresMapping);
    // The lists are paired by index, so they must be equally long.
    if (config.mappedIPs.size() != config.localIPs.size()) return common::Fail(errMismatchLengthIP);
  } else {
    t.Mode = NATModeNAPT;
    // With a lifetime of 0 a mapping would expire as soon as the clock moved on.
    if (t.MappingLifeTime == std::chrono::nanoseconds(0)) t.MappingLifeTime = std::chrono::seconds(30);
  }
  auto factory = config.loggerFactory ? config.loggerFactory : logging::NewDefaultLoggerFactory();
  auto log = factory->NewLogger("vnet");
  return std::make_shared<networkAddressTranslator>(networkAddressTranslator::Private{}, std::move(config),
                                                    std::move(log));
}

networkAddressTranslator::networkAddressTranslator(Private, natConfig config,
                                                   std::shared_ptr<logging::LeveledLogger> log)
    : name_(std::move(config.name)),
      natType_(config.natType),
      mappedIPs_(std::move(config.mappedIPs)),
      localIPs_(std::move(config.localIPs)),
      log_(std::move(log)) {}

std::optional<common::IP> networkAddressTranslator::getPairedLocalIP(const common::IP& mappedIP) const {
  // Translation mode does not check the lengths of the lists, so the loop stops at the shorter
  // one. If an IP is listed twice, its first pair wins.
  for (size_t i = 0; i < mappedIPs_.size() && i < localIPs_.size(); ++i) {
    if (mappedIPs_[i] == mappedIP) return localIPs_[i];
  }
  return std::nullopt;
}

std::optional<common::IP> networkAddressTranslator::getPairedMappedIP(const common::IP& localIP) const {
  for (size_t i = 0; i < localIPs_.size() && i < mappedIPs_.size(); ++i) {
    if (localIPs_[i] == localIP) return mappedIPs_[i];
  }
  return std::nullopt;
}

bool networkAddressTranslator::isMappedIP(const common::IP& ip) const {
  for (const auto& m : mappedIPs_) {
    if (m == ip) return true;
  }
  return false;
}

// Despite its name this can erase entries, so a shared lock is not enough for it.
std::shared_ptr<mapping> networkAddressTranslator::findOutboundMapping(const std::string& key) {
  auto it = outboundMap_.find(key);
  if (it == outboundMap_.end()) return nullptr;
  // A mapping is still live at the exact instant it expires.
  if (common::Clock::now() > it->second->expires) {
    auto m = it->second;
    removeMapping(*m);
    return nullptr;
  }
  return it->second;
}

// Like findOutboundMapping, it removes an expired mapping from both maps. allocateMappedPort
// relies on that: asking about a port whose mapping has expired frees it.
std::shared_ptr<mapping> networkAddressTranslator::findInboundMapping(const std::string& key) {
  auto it = inboundMap_.find(key);
  if (it == inboundMap_.end()) return nullptr;
  if (common::Clock::now() > it->second->expires) {
    auto m = it->second;
    removeMapping(*m);
    return nullptr;
  }
  return it->second;
}

void networkAddressTranslator::removeMapping(const mapping& m) {
  // Copies: `m` may be owned by the entries being erased.
  std::string out = m.outboundKey(), in = m.inboundKey();
  outboundMap_.erase(out);
  inboundMap_.erase(in);
}

// Names the group of remotes that one outbound chunk admits. Independent filtering gives all
// remotes the same key, so a single chunk opens the mapping to everyone; address-dependent
// filtering leaves out the port, so any port of a contacted IP may answer.
std::string networkAddressTranslator::filterKey(const Addr& remote) const {
  switch (natType_.FilteringBehavior) {
    case EndpointIndependent:
      return "";
    case AddressDependent:
      return remote.ip.String();
    default:
      return remote.String();
  }
}

// Decides which flows of an inside address share a mapping. With address-dependent mapping, two
// ports of one remote IP share an outside port, while two remote IPs get a mapping each.
std::string networkAddressTranslator::boundKey(const Addr& remote) const {
  switch (natType_.MappingBehavior) {
    case EndpointIndependent:
      return "";
    case AddressDependent:
      return remote.ip.String();
    default:
      return remote.String();
  }
}

// Picks a port but does not reserve it: the caller must store the mapping before it releases
// mutex_, or the same port could be given out twice.
common::Result<int> networkAddressTranslator::allocateMappedPort(const common::IP& mappedIP, int preferred) {
  auto taken = [&](int port) {
    return findInboundMapping(fmt::format("udp:{}", Addr::UDP(mappedIP, static_cast<uint16_t>(port)))) != nullptr;
  };
  // RFC 4787 section 4.1: port preservation keeps the inside port when it is free.
  if (natType_.PortPreservation && preferred > 0 && !taken(preferred)) return preferred;
  // Tries each port of the range at most once. The counter carries over between calls, so a port
  // just freed is not the next one handed out: at 16383 it gives 49152 + 16383 = 65535, then wraps
  // to 49152.
  for (int i = 0; i < kNATPortCount; ++i) {
    int port = kNATPortFirst + udpPortCounter_;
    udpPortCounter_ = (udpPortCounter_ + 1) % kNATPortCount;
    if (!taken(port)) return port;
  }
  return common::Fail(errNATPortExhausted);
}

common::Result<std::shared_ptr<Chunk>> networkAddressTranslator::translateOutbound(const std::shared_ptr<Chunk>& from) {
  std::unique_lock lock(mutex_);
  auto to = from->Clone();
  if (from->Network() != "udp") return common::Fail(errNonUDPTranslationNotSupported);

  // RFC 4787 section 6: without hairpinning a datagram for our own outside
  // address is not looped back in.
  if (!natType_.Hairpining && isMappedIP(from->getDestinationIP())) {
    return common::Fail(Error::Newf("drop {} as hairpinning is not enabled", from->String()));
  }

  Addr src = from->SourceAddr();
  Addr dst = from->DestinationAddr();
  if (natType_.Mode == NATModeOneToOne) {
    auto mappedIP = getPairedMappedIP(src.ip);
    if (!mappedIP) return common::Fail(Error::Newf("drop {} as no associated mapped address", from->String()));
    if (auto err = to->setSourceAddr(Addr::UDP(*mappedIP, src.port).String())) return common::Fail(err);
  } else {
    std::string local = src.String();
    // Must read exactly like mapping::outboundKey, or existing mappings would not be found.
    std::string oKey = fmt::format("udp:{}:{}", local, boundKey(dst));
    auto m = findOutboundMapping(oKey);
    if (!m) {
      auto paired = getPairedMappedIP(src.ip);
      if (!paired && mappedIPs_.empty()) return common::Fail(errNoMappedIP);
      // An inside IP without a partner shares the first mapped IP; the check above ensures that
      // there is one.
      common::IP mappedIP = paired ? *paired : mappedIPs_.front();
      auto port = allocateMappedPort(mappedIP, src.port);
      if (!port) return common::Fail(port.error());
      m = std::make_shared<mapping>();
      m->proto = "udp";
      m->local = local;
      m->mapped = Addr::UDP(mappedIP, static_cast<uint16_t>(*port)).String();
      m->bound = boundKey(dst);
      // Both maps point at the same object, so a new expiry time or filter key counts in both
      // directions.
      outboundMap_[m->outboundKey()] = m;
      inboundMap_[m->inboundKey()] = m;
      log_->Debugf("[{}] created a new NAT binding oKey={} iKey={}", name_, m->outboundKey(), m->inboundKey());
    }
    // Done for reused mappings too: with independent mapping, a second remote goes out through the
    // same port and needs its own filter key.
    m->filters.insert(filterKey(dst));
    // RFC 4787 section 4.3: outbound traffic refreshes the mapping.
    m->expires = common::Clock::now() + natType_.MappingLifeTime;
    if (auto err = to->setSourceAddr(m->mapped)) return common::Fail(err);
  }
  log_->Debugf("[{}] translate outbound chunk from {} to {}", name_, from->String(), to->String());
  return to;
}

common::Result<std::shared_ptr<Chunk>> networkAddressTranslator::translateInbound(const std::shared_ptr<Chunk>& from) {
  std::unique_lock lock(mutex_);
  auto to = from->Clone();
  if (from->Network() != "udp") return common::Fail(errNonUDPTranslationNotSupported);

  if (natType_.Mode == NATModeOneToOne) {
    auto localIP = getPairedLocalIP(from->getDestinationIP());
    if (!localIP) return common::Fail(Error::Newf("drop {} as no associated local address", from->String()));
    Addr dst = Addr::UDP(*localIP, from->DestinationAddr().port);
    if (auto err = to->setDestinationAddr(dst.String())) return common::Fail(err);
  } else {
    // A match here does not extend the lifetime; just outbound chunks do.
    auto m = findInboundMapping(fmt::format("udp:{}", from->DestinationAddr()));
    if (!m) return common::Fail(Error::Newf("drop {} as no NAT binding found", from->String()));
    // The key is built as translateOutbound built it for the destination, so a remote is admitted
    // if an earlier outbound chunk went to its group.
    std::string key = filterKey(from->SourceAddr());
    if (!m->filters.contains(key)) {
      return common::Fail(Error::Newf("drop {} as the remote {} has no permission", from->String(), key));
    }
    if (auto err = to->setDestinationAddr(m->local)) return common::Fail(err);
  }
  log_->Debugf("[{}] translate inbound chunk from {} to {}", name_, from->String(), to->String());
  return to;
}

// Counts stored entries, including expired ones that no lookup has met yet.
size_t networkAddressTranslator::outboundMappings() const {
  std::shared_lock lock(mutex_);
  return outboundMap_.size();
}

size_t networkAddressTranslator::inboundMappings() const {
  std::shared_lock lock(mutex_);
  return inboundMap_.size();
}

// The keys come from the mapping's own fields, so proto, local, mapped and bound must be filled in
// first. An entry with the same key is replaced.
void networkAddressTranslator::addMappingForTest(std::shared_ptr<mapping> m) {
  std::unique_lock lock(mutex_);
  outboundMap_[m->outboundKey()] = m;
  inboundMap_[m->inboundKey()] = m;
}

}  // namespace vnet
