// Address translation between a router's inside network and its parent's
// (RFC 4787 behaviours).
#pragma once

#include "logging/logger.h"
#include "vnet/chunk.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace vnet {

enum NATMode : uint8_t {
  NATModeNAPT = 0,      // address and port translation through mappings
  NATModeOneToOne = 1,  // each mapped IP stands for exactly one local IP
};

// How much of the remote endpoint a mapping or a filter tells apart.
enum EndpointDependencyType : uint8_t {
  EndpointIndependent = 0,
  AddressDependent = 1,
  AddressAndPortDependent = 2,
};

struct NATType {
  NATMode Mode = NATModeNAPT;
  EndpointDependencyType MappingBehavior = EndpointIndependent;
  EndpointDependencyType FilteringBehavior = EndpointIndependent;
  bool Hairpining = false;
  bool PortPreservation = false;
  std::chrono::nanoseconds MappingLifeTime{0};
};

struct natConfig {
  std::string name;
  NATType natType;
  std::vector<common::IP> mappedIPs;
  std::vector<common::IP> localIPs;
  std::shared_ptr<logging::LoggerFactory> loggerFactory;
};

// One translation binding.
struct mapping {
  std::string proto;   // "udp"
  std::string local;   // inside address "ip:port"
  std::string mapped;  // outside address "ip:port"
  std::string bound;   // the remote it is bound to, per mapping behaviour ("" if independent)
  std::unordered_set<std::string> filters;  // filter keys of the remotes that may send in
  common::Clock::time_point expires;

  std::string inboundKey() const { return proto + ":" + mapped; }
  std::string outboundKey() const { return proto + ":" + local + ":" + bound; }
};

inline const common::Error errNonUDPTranslationNotSupported =
    common::Error::New("non-udp translation is not supported yet");
inline const common::Error errNATRequiresMapping = common::Error::New("1:1 NAT requires more than one mapping");
inline const common::Error errMismatchLengthIP = common::Error::New("length mismtach between mappedIPs and localIPs");
inline const common::Error errNoMappedIP = common::Error::New("no mapped IP is available");
inline const common::Error errNATPortExhausted = common::Error::New("no NAT port is available");

// Ports handed out to mappings that do not preserve the inside port.
inline constexpr int kNATPortFirst = 49152;
inline constexpr int kNATPortCount = 16384;

class networkAddressTranslator {
 public:
  struct Private {};
  networkAddressTranslator(Private, natConfig config, std::shared_ptr<logging::LeveledLogger> log);

  const std::string& name() const { return name_; }
  const NATType& natType() const { return natType_; }

  // A chunk going out to the parent: its source becomes the mapped address.
  // In translation mode the mapping of its flow is created or refreshed and
  // admits the destination per the filtering behaviour.
  common::Result<std::shared_ptr<Chunk>> translateOutbound(const std::shared_ptr<Chunk>& from);
  // A chunk coming in from the parent: its destination becomes the local
  // address if a live mapping admits its source.
  common::Result<std::shared_ptr<Chunk>> translateInbound(const std::shared_ptr<Chunk>& from);

  // The next four take no lock: callers hold mutex_ (tests call them alone).
  std::shared_ptr<mapping> findOutboundMapping(const std::string& key);
  std::shared_ptr<mapping> findInboundMapping(const std::string& key);
  void removeMapping(const mapping& m);
  std::optional<common::IP> getPairedLocalIP(const common::IP& mappedIP) const;
  std::optional<common::IP> getPairedMappedIP(const common::IP& localIP) const;

  // Tests: the number of live entries of each map.
  size_t outboundMappings() const;
  size_t inboundMappings() const;
  void addMappingForTest(std::shared_ptr<mapping> m);

 private:
  std::string filterKey(const common::Addr& remote) const;
  std::string boundKey(const common::Addr& remote) const;
  bool isMappedIP(const common::IP& ip) const;
  common::Result<int> allocateMappedPort(const common::IP& mappedIP, int preferred);

  const std::string name_;
  NATType natType_;
  const std::vector<common::IP> mappedIPs_;
  const std::vector<common::IP> localIPs_;
  std::map<std::string, std::shared_ptr<mapping>> outboundMap_;
  std::map<std::string, std::shared_ptr<mapping>> inboundMap_;
  int udpPortCounter_ = 0;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<logging::LeveledLogger> log_;
};

// Normalizes the type (one-to-one: independent mapping and filtering, port
// preservation, no lifetime; translation: lifetime 30 s when 0) and checks
// the one-to-one pairs.
common::Result<std::shared_ptr<networkAddressTranslator>> newNAT(natConfig config);

}  // namespace vnet
