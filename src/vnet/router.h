// Virtual routers: they join stacks and child routers into a network, queue
// and forward chunks with a delay, translate at the border to their parent
// and resolve host names.
#pragma once

#include "logging/logger.h"
#include "net/interface.h"
#include "vnet/chunk_queue.h"
#include "vnet/nat.h"
#include "vnet/net.h"
#include "vnet/notifier.h"
#include "vnet/resolver.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vnet {

// Decides whether a chunk may pass the router (true) or is dropped.
using ChunkFilter = std::function<bool(const Chunk&)>;

inline const common::Error errNoIPAddrEth0 = common::Error::New("no IP address is assigned for eth0");
inline const common::Error errRouterAlreadyStarted = common::Error::New("router already started");
inline const common::Error errRouterAlreadyStopped = common::Error::New("router already stopped");
inline const common::Error errAddressSpaceExhausted = common::Error::New("address space exhausted");
inline const common::Error errNICNil = common::Error::New("nic cannot be nil");

struct RouterConfig {
  // Empty: "router<n>" from a process-wide counter.
  std::string Name{};
  // The inside subnet, e.g. "10.0.0.0/24": attached stacks get addresses
  // from it unless they bring static ones.
  std::string CIDR{};
  // This router's own (outside) addresses in its parent's subnet. An entry
  // "1.2.3.4/10.0.0.2" pairs the outside IP with an inside (local) IP, which
  // one-to-one translation needs. Empty: the parent assigns one.
  std::vector<std::string> StaticIPs{};
  std::string StaticIP{};
  // Most chunks waiting for forwarding; 0 means no limit.
  int QueueSize = 0;
  // Translation at the border to the parent; absent: endpoint-independent
  // mapping, address-and-port-dependent filtering, 30 s lifetime.
  std::optional<vnet::NATType> NATType{};
  // Every chunk waits MinDelay plus a random jitter up to MaxJitter.
  std::chrono::nanoseconds MinDelay{0};
  std::chrono::nanoseconds MaxJitter{0};
  std::shared_ptr<logging::LoggerFactory> LoggerFactory{};
};

class Router final : public NIC, public std::enable_shared_from_this<Router> {
 public:
  struct Private {};
  Router(Private, const RouterConfig& config, net::IPNet ipv4Net, std::vector<common::IP> staticIPs,
         std::map<std::string, common::IP> staticLocalIPs);
  ~Router() override;

  const std::string& Name() const { return name_; }

  // Starts forwarding here and in every child router.
  common::Error Start();
  // Stops forwarding here and in every child; queued chunks stay queued.
  common::Error Stop();

  // Attaches a facade: its eth0 gets its static IPs (which must lie in this
  // router's subnet) or the next free address, and it sends through here.
  common::Error AddNet(std::shared_ptr<Net> nic);
  // Attaches a child router, which then translates between its inside
  // network and this one. A child added to a started router is started.
  common::Error AddRouter(std::shared_ptr<Router> child);
  // Makes `name` resolve to `ip` for the stacks of this router and of the
  // routers below it.
  common::Error AddHost(std::string_view name, std::string_view ip);
  void AddChunkFilter(ChunkFilter filter);

  // Queues a chunk for forwarding (dropped while stopped or when full).
  void push(std::shared_ptr<Chunk> c);

  // NIC, towards the parent.
  common::Result<std::shared_ptr<net::Interface>> getInterface(std::string_view name) override;
  std::vector<common::IP> getStaticIPs() override;
  void onInboundChunk(std::shared_ptr<Chunk> c) override;
  common::Error setRouter(std::shared_ptr<Router> parent) override;

  std::shared_ptr<resolver> getResolver() const { return resolver_; }
  std::shared_ptr<networkAddressTranslator> getNAT() const;
  size_t queuedChunks() const { return queue_.size(); }

 private:
  struct Run;

  common::Error addNIC(const std::shared_ptr<NIC>& nic);
  common::Result<common::IP> assignIPAddress();
  common::Error startLocked();
  // Forwards every chunk that is due; returns when the next one will be.
  common::Clock::time_point forwardDue(Run& run);
  void forward(const std::shared_ptr<Chunk>& c);
  static asio::awaitable<void> processChunks(std::shared_ptr<Router> self, std::shared_ptr<Run> run);

  const std::string name_;
  std::vector<std::shared_ptr<net::Interface>> interfaces_;
  const net::IPNet ipv4Net_;
  const std::vector<common::IP> staticIPs_;
  const std::map<std::string, common::IP> staticLocalIPs_;
  uint32_t lastID_ = 0;
  chunkQueue queue_;
  std::weak_ptr<Router> parent_;
  std::vector<std::shared_ptr<Router>> children_;
  std::optional<NATType> natType_;
  std::shared_ptr<networkAddressTranslator> nat_;
  std::unordered_map<common::IP, std::shared_ptr<NIC>> nics_;
  std::shared_ptr<Run> stopFunc_;  // present exactly while started
  std::shared_ptr<resolver> resolver_;
  std::vector<ChunkFilter> chunkFilters_;
  const std::chrono::nanoseconds minDelay_, maxJitter_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<logging::LoggerFactory> loggerFactory_;
  std::shared_ptr<logging::LeveledLogger> log_;

  // The forwarding task's state (a stopped task may overlap a new one).
  std::mutex forwardMu_;
  std::shared_ptr<Chunk> jitterFor_;
  std::chrono::nanoseconds headJitter_{0};
};

common::Result<std::shared_ptr<Router>> NewRouter(const RouterConfig& config);

// "router<n>", the counter incremented atomically; the first is "router1".
std::string nextRouterName();

}  // namespace vnet
