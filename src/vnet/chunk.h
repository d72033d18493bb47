// Chunks: how a datagram travels through the virtual network.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vnet {

// A datagram in flight: source, destination, payload, the time it entered a
// router queue and a tag that names it in log lines. A chunk is handed on by
// reference; a translator works on a Clone.
class Chunk {
 public:
  virtual ~Chunk() = default;

  virtual std::shared_ptr<Chunk> Clone() const = 0;
  virtual common::Addr DestinationAddr() const = 0;
  virtual std::string_view Network() const = 0;
  virtual common::Addr SourceAddr() const = 0;
  // "udp chunk <tag> <source> => <destination>"
  virtual std::string String() const = 0;
  virtual const std::string& Tag() const = 0;
  virtual std::span<const uint8_t> UserData() const = 0;

  virtual const common::IP& getDestinationIP() const = 0;
  virtual const common::IP& getSourceIP() const = 0;
  virtual common::Clock::time_point getTimestamp() const = 0;
  // Read "host:port" (an IP literal host); on failure the chunk is unchanged.
  virtual common::Error setDestinationAddr(std::string_view address) = 0;
  virtual common::Error setSourceAddr(std::string_view address) = 0;
  // Stamps the chunk with the current time and returns it.
  virtual common::Clock::time_point setTimestamp() = 0;
};

// What every chunk has.
struct chunkIP {
  common::Clock::time_point timestamp{};
  common::IP sourceIP;
  common::IP destinationIP;
  std::string tag;
};

// A UDP datagram, the only kind of chunk.
class chunkUDP final : public Chunk {
 public:
  // The payload is copied; the tag is left empty (see nextTag).
  chunkUDP(const common::Addr& src, const common::Addr& dst, std::span<const uint8_t> data = {});

  std::shared_ptr<Chunk> Clone() const override;
  common::Addr DestinationAddr() const override;
  std::string_view Network() const override { return "udp"; }
  common::Addr SourceAddr() const override;
  std::string String() const override;
  const std::string& Tag() const override { return ip_.tag; }
  std::span<const uint8_t> UserData() const override { return userData_; }

  const common::IP& getDestinationIP() const override { return ip_.destinationIP; }
  const common::IP& getSourceIP() const override { return ip_.sourceIP; }
  common::Clock::time_point getTimestamp() const override { return ip_.timestamp; }
  common::Error setDestinationAddr(std::string_view address) override;
  common::Error setSourceAddr(std::string_view address) override;
  common::Clock::time_point setTimestamp() override;

  void setTag(std::string tag) { ip_.tag = std::move(tag); }

 private:
  chunkIP ip_;
  uint16_t sourcePort_ = 0;
  uint16_t destinationPort_ = 0;
  std::vector<uint8_t> userData_;
};

// The next chunk tag: a process-wide counter, incremented atomically, in base
// 36 ("1", ..., "9", "a", ..., "z", "10", ...).
std::string nextTag();

// Base 36 with the digits 0-9 and a-z.
std::string FormatBase36(uint64_t v);

}  // namespace vnet
