// Configuration of the TURN server: the sockets and listeners it serves, each
// with the generator of its relay sockets, and the settings every request
// shares (realm, key lookup, logger factory, channel-binding lifetime).
#pragma once

#include "common/addr.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "logging/logger.h"
#include "turn/allocation/channel_offload.h"
#include "turn/allocation/peer_policy.h"
#include "metrics/metrics.h"
#include "turn/allocation/relay_address_generator.h"
#include "turn/server/auth_handler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace turn {

// The library's names for the two things a configuration plugs in; they are
// defined by the modules that call them.
using allocation::RelayAddressGenerator;
using server::AuthHandler;
using server::AuthKeysHandler;

// A datagram socket to serve, and the generator of the relay sockets of the
// allocations made through it.
struct PacketConnConfig {
  std::shared_ptr<common::PacketConn> PacketConn{};
  std::shared_ptr<turn::RelayAddressGenerator> RelayAddressGenerator{};

  // Checks that both are set and runs the generator's Validate (which may
  // fill in the generator's defaults).
  common::Error validate() const;
};

// A stream listener to serve (TURN over TCP); every accepted connection gets
// a read loop of its own, all sharing one allocation manager.
struct ListenerConfig {
  std::shared_ptr<common::Listener> Listener{};
  std::shared_ptr<turn::RelayAddressGenerator> RelayAddressGenerator{};
  // What this listener's connections and allocations are counted as in the
  // metrics: kTLS for a listener that serves TURN over TLS.
  metrics::Stream Transport = metrics::Stream::kTCP;

  common::Error validate() const;
};

// RFC 5389 section 15.7: a realm has fewer than 128 characters (at most 763
// bytes of UTF-8). A longer one cannot be sent in a challenge, so nobody
// could authenticate; ServerConfig::validate refuses it.
inline constexpr size_t kMaxRealmCharacters = 127;
inline constexpr size_t kMaxRealmBytes = 763;

// Whether `realm` is within both bounds; characters are counted as UTF-8
// sequences (every byte that is not a continuation byte starts one).
bool RealmFits(std::string_view realm);

// Lifetime of channel bindings when ServerConfig::ChannelBindTimeout is zero.
inline constexpr std::chrono::nanoseconds kDefaultChannelBindTimeout = std::chrono::minutes(10);

// Bounds of stream (TURN over TCP or TLS) connections, docs/tcp.md.
inline constexpr size_t kDefaultMaxTCPConnections = 1024;
inline constexpr std::chrono::nanoseconds kDefaultTCPFirstFrameTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultTCPIdleTimeout = std::chrono::seconds(60);

struct ServerConfig {
  std::vector<PacketConnConfig> PacketConnConfigs{};
  std::vector<ListenerConfig> ListenerConfigs{};
  // Source of the server's logger (scope "turn"); null means
  // logging::NewDefaultLoggerFactory().
  std::shared_ptr<logging::LoggerFactory> LoggerFactory{};
  // Sent in authentication challenges; at most kMaxRealmCharacters.
  std::string Realm{};
  // Key lookup of every authenticated request; a server without it knows no
  // user (unless AuthKeysHandler knows them).
  turn::AuthHandler AuthHandler{};
  // Optional: for users who may have signed with one of several keys
  // (credentials from shared secrets, see server/shared_secret_auth.h). A
  // request is accepted when its MESSAGE-INTEGRITY verifies with the key of
  // AuthHandler or with any key of this one.
  turn::AuthKeysHandler AuthKeysHandler{};
  // Zero means kDefaultChannelBindTimeout.
  std::chrono::nanoseconds ChannelBindTimeout{0};
  // The ceiling of the lifetime a client may ask for: a request at or above
  // it gets the default lifetime of 600 s. Zero means one hour; otherwise at
  // least the default lifetime (validate refuses less).
  std::chrono::nanoseconds MaxAllocationLifetime{0};
  // Which peers may be relayed to and from (CreatePermission, ChannelBind,
  // Send, ChannelData, datagrams at the relay sockets). Null allows every
  // peer; a server on a public address wants
  // allocation::PeerPolicy::WithDefaultDenyList() with its listening
  // addresses denied.
  std::shared_ptr<const allocation::PeerPolicy> PeerPolicy{};
  // The most allocations at a time of one user, and in all, over every
  // socket and listener of the server; beyond either, Allocate gets 486.
  // A user is its USERNAME, but for users whose key came from
  // AuthKeysHandler: all time-limited "EXPIRY:NAME" names of one NAME count
  // as one user. Zero means no limit.
  uint64_t UserQuota = 0;
  uint64_t TotalQuota = 0;
  // The most bytes of application data (the payload of ChannelData, Send
  // and Data, without TURN framing) relayed per second for one allocation,
  // each way on its own budget, with a burst of one second; what is beyond
  // it is dropped and counted as rate_limited. Zero means no limit; at most
  // allocation::kMaxBytesPerSecond (validate refuses more).
  uint64_t MaxBytesPerSecond = 0;
  // Where the bound channels of UDP clients over IPv4 are relayed outside
  // the relay loops (turn::xdp::FastPathOffload, the kernel's XDP fast
  // path); null: the server relays everything itself. Not used for
  // allocations with MaxBytesPerSecond.
  std::shared_ptr<allocation::ChannelOffload> ChannelOffload{};
  // Where an authenticated new Allocate is sent (300 Try Alternate with
  // ALTERNATE-SERVER, RFC 5389 section 11) that would get 486 because the
  // server is draining or TotalQuota is reached: AlternateServers for
  // clients over UDP and TCP, TLSAlternateServers for clients over TLS. A
  // client gets an alternate of its own address family, each family's
  // taken in turn; none of its family: 486. Only the IP and port count, and
  // both must be set (validate refuses an unspecified IP or port 0).
  std::vector<common::Addr> AlternateServers{};
  std::vector<common::Addr> TLSAlternateServers{};
  // Where the server counts allocations, traffic, requests and drops; serve
  // it with metrics::HTTPServer. Null: nothing is counted.
  std::shared_ptr<metrics::Metrics> Metrics{};

  // Stream connections: these bounds hold for the connections of all
  // ListenerConfigs together, whatever their transport (TCP, TLS).
  //
  // The most connections open at once; a connection accepted beyond it is
  // closed at once (with a rate-limited warning). 0 means no limit. Half of
  // it (at least 1) is the budget of connections that have not yet
  // delivered a whole frame (TLS handshakes included): a connection
  // accepted while that many are waiting for their first frame is closed at
  // once too, so that unauthenticated connections cannot take the places of
  // established ones.
  size_t MaxTCPConnections = kDefaultMaxTCPConnections;
  // The most connections open at once from one source: an IPv4 address, or
  // an IPv6 /64. Of them, at most this many and at most half the unframed
  // budget may be without a whole frame. 0 means the smaller of 64 and a
  // tenth of MaxTCPConnections (at least 1), or 64 when that is 0;
  // SIZE_MAX means no share.
  size_t MaxTCPConnectionsPerIP = 0;
  // A connection that has not delivered a whole frame this long after it
  // was accepted is closed (a TLS handshake that never ends included). Zero
  // or less means kDefaultTCPFirstFrameTimeout.
  std::chrono::nanoseconds TCPFirstFrameTimeout{0};
  // A connection that has been silent this long and has no allocation is
  // closed; one with an allocation is kept while the allocation lives, which
  // its lifetime bounds. Zero or less means kDefaultTCPIdleTimeout.
  std::chrono::nanoseconds TCPIdleTimeout{0};

  // The time of allocation lifetimes, permissions, channel bindings,
  // nonces, the stream connections' deadlines and the log rate limits;
  // null: the real clock.
  // Tests pass a common::ManualClock and advance it.
  std::shared_ptr<common::TimeSource> Clock{};

  // At least one socket or listener, each complete (see the validate of
  // PacketConnConfig and ListenerConfig), checked in order, and a realm that
  // fits (RealmFits), and alternate servers with an IP and a port; the first
  // error is returned.
  common::Error validate() const;
};

}  // namespace turn
