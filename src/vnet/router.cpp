#include "vnet/router.h"

#include "common/random.h"
#include "common/runtime.h"
#include "logging/default_logger.h"
#include "vnet/errors.h"
#include "vnet/vnet.h"

#include <atomic>
#include <mutex>

namespace vnet {

using common::Error;
using common::IP;
using net::AddrIP;
using net::Interface;
using net::IPNet;

namespace {

std::atomic<uint64_t> routerIDCtr{0};

// Uniform in [0, max].
std::chrono::nanoseconds RandomJitter(std::chrono::nanoseconds max) {
  if (max <= std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(common::RandomBelow(static_cast<uint64_t>(max.count()) + 1));
}

uint32_t V4ToUint(const IP& ip) {
  IP v4 = *ip.To4();
  auto b = v4.bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

IP UintToV4(uint32_t v) {
  return IP::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v));
}

}  // namespace

std::string nextRouterName() { return fmt::format("router{}", routerIDCtr.fetch_add(1) + 1); }

struct Router::Run {
  Notifier pushCh;
  std::atomic<bool> stopped{false};
};

common::Result<std::shared_ptr<Router>> NewRouter(const RouterConfig& config) {
  auto ipv4Net = IPNet::ParseCIDR(config.CIDR);
  if (!ipv4Net) return common::Fail(ipv4Net.error());
  if (!ipv4Net->ip.IsV4()) return common::Fail(Error::Newf("not an IPv4 subnet: {}", config.CIDR));
  ipv4Net->ip = *ipv4Net->ip.To4();

  std::vector<IP> staticIPs;
  std::map<std::string, IP> staticLocalIPs;
  std::vector<std::string> entries = config.StaticIPs;
  if (!config.StaticIP.empty()) entries.push_back(config.StaticIP);
  for (const auto& entry : entries) {
    std::string_view text = entry;
    std::string_view local_text;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      local_text = text.substr(slash + 1);
      text = text.substr(0, slash);
    }
    auto mapped = IP::Parse(text);
    if (!mapped) return common::Fail(Error::Newf("invalid static IP: {}", entry));
    if (!local_text.empty()) {
      auto local = IP::Parse(local_text);
      if (!local) return common::Fail(Error::Newf("invalid local IP: {}", entry));
      staticLocalIPs[mapped->String()] = *local;
    }
    staticIPs.push_back(*mapped);
  }
  return std::make_shared<Router>(Router::Private{}, config, *ipv4Net, std::move(staticIPs), std::move(staticLocalIPs));
}

Router::Router(Private, const RouterConfig& config, IPNet ipv4Net, std::vector<IP> staticIPs,
               std::map<std::string, IP> staticLocalIPs)
    : name_(config.Name.empty() ? nextRouterName() : config.Name),
      ipv4Net_(std::move(ipv4Net)),
      staticIPs_(std::move(staticIPs)),
      staticLocalIPs_(std::move(staticLocalIPs)),
      queue_(config.QueueSize),
      natType_(config.NATType),
      minDelay_(config.MinDelay),
      maxJitter_(config.MaxJitter),
      loggerFactory_(config.LoggerFactory ? config.LoggerFactory : logging::NewDefaultLoggerFactory()),
      log_(loggerFactory_->NewLogger("vnet")) {
  interfaces_ = newLo0AndEth0({});
  resolver_ = std::make_shared<resolver>(log_);
}

Router::~Router() = default;

std::shared_ptr<networkAddressTranslator> Router::getNAT() const {
  std::shared_lock lock(mutex_);
  return nat_;
}

common::Error Router::Start() {
  std::vector<std::shared_ptr<Router>> children;
  {
    std::unique_lock lock(mutex_);
    if (stopFunc_) return errRouterAlreadyStarted;
    if (auto err = startLocked()) return err;
    children = children_;
  }
  for (const auto& child : children) child->Start();
  return {};
}

common::Error Router::startLocked() {
  auto run = std::make_shared<Run>();
  stopFunc_ = run;
  common::Spawn(processChunks(shared_from_this(), run));
  return {};
}

common::Error Router::Stop() {
  std::vector<std::shared_ptr<Router>> children;
  {
    std::unique_lock lock(mutex_);
    if (!stopFunc_) return errRouterAlreadyStopped;
    stopFunc_->stopped = true;
    stopFunc_->pushCh.Notify();
    stopFunc_.reset();
    children = children_;
  }
  for (const auto& child : children) child->Stop();
  return {};
}

asio::awaitable<void> Router::processChunks(std::shared_ptr<Router> self, std::shared_ptr<Run> run) {
  while (!run->stopped) {
    auto next = self->forwardDue(*run);
    if (run->stopped) break;
    co_await run->pushCh.Wait(next);
  }
}

common::Clock::time_point Router::forwardDue(Run& run) {
  std::lock_guard lock(forwardMu_);
  while (!run.stopped) {
    auto c = queue_.peek();
    if (!c) return common::Clock::time_point::max();
    if (c != jitterFor_) {
      jitterFor_ = c;
      headJitter_ = RandomJitter(maxJitter_);
    }
    auto due = c->getTimestamp() + minDelay_ + headJitter_;
    if (due > common::Clock::now()) return std::chrono::time_point_cast<common::Clock::duration>(due);
    queue_.pop();
    jitterFor_.reset();
    forward(c);
  }
  return common::Clock::time_point::max();
}

void Router::forward(const std::shared_ptr<Chunk>& c) {
  const IP& dst = c->getDestinationIP();
  std::shared_ptr<NIC> nic;
  std::shared_ptr<Router> parent;
  std::shared_ptr<networkAddressTranslator> nat;
  std::vector<ChunkFilter> filters;
  {
    std::shared_lock lock(mutex_);
    if (!chunkFilters_.empty()) filters = chunkFilters_;
    if (auto it = nics_.find(dst); it != nics_.end()) {
      nic = it->second;
    } else if (!ipv4Net_.Contains(dst)) {
      parent = parent_.lock();
      nat = nat_;
    }
  }
  for (const auto& filter : filters) {
    if (!filter(*c)) {
      log_->Debugf("[{}] filtered out {}", name_, c->String());
      return;
    }
  }
  if (nic) {
    nic->onInboundChunk(c);
    return;
  }
  if (!parent || !nat) {
    log_->Debugf("[{}] no route found for {}", name_, c->String());
    return;
  }
  auto out = nat->translateOutbound(c);
  if (!out) {
    log_->Warnf("[{}] {}", name_, out.error());
    return;
  }
  parent->push(std::move(*out));
}

void Router::push(std::shared_ptr<Chunk> c) {
  std::unique_lock lock(mutex_);
  log_->Debugf("[{}] route {}", name_, c->String());
  if (!stopFunc_) return;
  c->setTimestamp();
  if (queue_.push(c)) {
    stopFunc_->pushCh.Notify();
  } else {
    log_->Warnf("[{}] queue was full. dropped a chunk", name_);
  }
}

void Router::onInboundChunk(std::shared_ptr<Chunk> c) {
  auto nat = getNAT();
  if (!nat) {
    log_->Debugf("[{}] no translator: dropped {}", name_, c->String());
    return;
  }
  auto in = nat->translateInbound(c);
  if (!in) {
    log_->Warnf("[{}] {}", name_, in.error());
    return;
  }
  push(std::move(*in));
}

common::Error Router::setRouter(std::shared_ptr<Router> parent) {
  {
    std::unique_lock lock(mutex_);
    parent_ = parent;
  }
  resolver_->setParent(parent ? parent->resolver_ : nullptr);

  auto eth0 = getInterface("eth0");
  if (!eth0) return eth0.error();
  auto addrs = (*eth0)->Addrs();
  if (!addrs) return errNoIPAddrEth0;
  std::vector<IP> mapped, local;
  for (const auto& a : *addrs) {
    const IP& ip = AddrIP(a);
    mapped.push_back(ip);
    if (auto it = staticLocalIPs_.find(ip.String()); it != staticLocalIPs_.end()) local.push_back(it->second);
  }

  std::unique_lock lock(mutex_);
  if (!natType_) {
    natType_ = NATType{NATModeNAPT, EndpointIndependent, AddressAndPortDependent, false, false,
                       std::chrono::seconds(30)};
  }
  auto nat = newNAT(natConfig{name_, *natType_, std::move(mapped), std::move(local), loggerFactory_});
  nat_ = nat ? *nat : nullptr;
  return nat ? Error() : nat.error();
}

common::Result<std::shared_ptr<Interface>> Router::getInterface(std::string_view name) {
  std::shared_lock lock(mutex_);
  if (interfaces_.empty()) return common::Fail(errNoInterface);
  for (const auto& ifc : interfaces_) {
    if (ifc->Name() == name) return ifc;
  }
  return common::Fail(Error::Newf("interface {} not found", name));
}

std::vector<IP> Router::getStaticIPs() { return staticIPs_; }

common::Result<IP> Router::assignIPAddress() {
  int ones = ipv4Net_.PrefixLength();
  uint64_t size = uint64_t{1} << (32 - ones);
  uint32_t base = V4ToUint(ipv4Net_.ip) & V4ToUint(ipv4Net_.mask);
  // Host numbers 1 .. size-2: neither the network nor the broadcast address.
  while (uint64_t{lastID_} + 1 < size - 1) {
    ++lastID_;
    IP ip = UintToV4(base + lastID_);
    if (!nics_.contains(ip)) return ip;
  }
  return common::Fail(errAddressSpaceExhausted);
}

common::Error Router::addNIC(const std::shared_ptr<NIC>& nic) {
  if (!nic) return errNICNil;
  auto eth0 = nic->getInterface("eth0");
  if (!eth0) return eth0.error();
  auto ips = nic->getStaticIPs();

  std::unique_lock lock(mutex_);
  if (ips.empty()) {
    auto ip = assignIPAddress();
    if (!ip) return ip.error();
    ips.push_back(*ip);
  }
  for (const auto& ip : ips) {
    if (!ipv4Net_.Contains(ip)) return Error::Newf("static IP is beyond subnet: {}", ip);
    if (nics_.contains(ip)) return Error::Newf("IP address {} is already in use", ip);
  }
  for (const auto& ip : ips) {
    (*eth0)->AddAddr(IPNet{ip, ipv4Net_.mask});
    nics_[ip] = nic;
    log_->Debugf("[{}] assigned {} to a NIC", name_, ip);
  }
  return {};
}

common::Error Router::AddNet(std::shared_ptr<Net> nic) {
  if (!nic) return errNICNil;
  if (auto err = addNIC(nic)) return err;
  return nic->setRouter(shared_from_this());
}

common::Error Router::AddRouter(std::shared_ptr<Router> child) {
  if (!child) return errNICNil;
  if (auto err = addNIC(child)) return err;
  if (auto err = child->setRouter(shared_from_this())) return err;
  bool started;
  {
    std::unique_lock lock(mutex_);
    children_.push_back(child);
    started = stopFunc_ != nullptr;
  }
  if (started) child->Start();
  return {};
}

common::Error Router::AddHost(std::string_view name, std::string_view ip) { return resolver_->addHost(name, ip); }

void Router::AddChunkFilter(ChunkFilter filter) {
  std::unique_lock lock(mutex_);
  chunkFilters_.push_back(std::move(filter));
}

}  // namespace vnet
