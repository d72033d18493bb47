/*
 * Turns the command line and the optional config file into a checked Settings, or into a Refusal
 * with a message and an exit status. Flags are registered, parsed, and then passed through a chain
 * of steps that stops at the first refusal. The steps share the Settings being filled: checkLimits
 * supplies the realm that readCredentials uses, and checkTLS the port that checkAlternates looks
 * at, so their order matters for more than the messages. TLS files, users and secrets are loaded
 * here, so a check-only run covers them. ReadSettingValues stops after parsing and gives a reload
 * the values to compare.
 */
#include "settings.h"

#include "common/addr.h"
#include "common/runtime.h"
#include "config_file.h"
#include "logging/escape.h"
#include "turn/allocation/rate_limit.h"
#include "turn/server.h"
#include "turn/server/request.h"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

namespace {

constexpr char kDefaultRealm[] = "turn.example.org";

// A saturated listening socket loses datagrams when its receive queue
// overflows; 4 MiB holds a few thousand of them.
constexpr int64_t kDefaultSocketBuffer = 4 << 20;
// At 2^30 the limit still fits a 32-bit int, so the cast in checkLimits loses nothing.
constexpr int64_t kMaxSocketBuffer = 1 << 30;
constexpr int64_t kMaxThreads = 1024;

// The flags' values as the parser left them, before any check.
struct Flags {
  // These pointers come from the FlagSet's registration calls and are read after parsing, while
  // that FlagSet is still in scope. Before parsing they tell nothing about the command line.
  std::string* publicIP;
  std::string* publicIP6;
  int64_t* port;
  std::string* users;
  std::string* usersFile;
  std::string* realm;
  bool* tcp;
  std::string* secretFile;
  std::string* secret;
  int64_t* tlsPort;
  std::string* tlsCert;
  std::string* tlsKey;
  std::string* relayPorts;
  int64_t* maxTCP;
  int64_t* maxTCPPerIP;
  std::string* allowPeers;
  std::string* denyPeers;
  int64_t* userQuota;
  int64_t* totalQuota;
  int64_t* maxBps;
  int64_t* maxLifetimeSeconds;
  int64_t* drainTimeoutSeconds;
  std::string* alternateServers;
  std::string* tlsAlternateServers;
  std::string* metricsAddr;
  std::string* xdpInterfaces;
  int64_t* socketBuffer;
  int64_t* threads;
  int64_t* coalesceUs;
  std::string* config;
  bool* version;
  bool* checkConfig;
  bool* trace;
};

// Registers the flags that the command line and the config file share. Both ReadSettingValues and
// ParseSettings call it, so a reload works with the same names and defaults as the start.
Flags defineFlags(FlagSet& flags) {
  Flags f;
  f.publicIP = flags.String("public-ip", "", "IP Address that TURN can be contacted by.");
  f.publicIP6 = flags.String("public-ip6", "",
                             "IPv6 address that TURN can be contacted by; turns on IPv6: listening on all IPv6 "
                             "interfaces and IPv6 relayed addresses.");
  // Numbers arrive as 64-bit values and are narrowed after their range check. Narrowed at once,
  // 70000 would become port 4464 and pass.
  f.port = flags.Int("port", 3478, "Listening port.");
  f.users = flags.String("users", "", "List of username and password (e.g. \"user=pass,user=pass\")");
  f.usersFile =
      flags.String("users-file", "", "Read users from a file, one name=password per line; # starts a comment.");
  f.realm = flags.String("realm", kDefaultRealm, fmt::format("Realm (defaults to \"{}\")", kDefaultRealm));
  f.tcp = flags.Bool("tcp", false, "Also accept TURN over TCP on the listening port.");
  f.secretFile = flags.String(
      "auth-secret-file", "",
      "Accept time-limited credentials made with the shared secret in this file (TURN REST API).");
  // The default is empty, so the usage listing never shows a secret.
  f.secret = flags.String(
      "auth-secret", "",
      "Accept time-limited credentials made with this shared secret; for trials only: other local users can read "
      "it in the process list (use -auth-secret-file).");
  // Zero switches TLS off, whereas for -port it is a valid choice that lets the system pick.
  f.tlsPort = flags.Int("tls-port", 0, "Also accept TURN over TLS on this TCP port (0: off).");
  f.tlsCert = flags.String(
      "tls-cert", "", "TLS certificate file (PEM): the server's certificate, then its intermediate certificates.");
  f.tlsKey = flags.String("tls-key", "", "TLS private key file (PEM, not encrypted) of -tls-cert.");
  f.relayPorts = flags.String(
      "relay-ports", "",
      "Relay sockets use ports in this range, e.g. 49152-65535; empty: any port the system gives.");
  f.maxTCP = flags.Int("max-tcp-connections", static_cast<int64_t>(turn::kDefaultMaxTCPConnections),
                       "Most concurrent TURN-over-TCP connections; 0 means no limit.");
  f.maxTCPPerIP = flags.Int(
      "max-tcp-connections-per-ip", 0,
      "Most concurrent TURN-over-TCP or TLS connections from one source (an IPv4 address, an IPv6 /64); 0 means "
      "the smaller of 64 and a tenth of -max-tcp-connections (64 when that is 0).");
  f.allowPeers = flags.String(
      "allow-peers", "", "Peer address ranges to relay to even though denied by default, e.g. 10.0.0.0/8,127.0.0.1/32.");
  f.denyPeers = flags.String("deny-peers", "", "Further peer address ranges never to relay to.");
  f.userQuota = flags.Int("user-quota", 0, "Most concurrent allocations per user; 0 means no limit.");
  f.totalQuota = flags.Int("total-quota", 0, "Most concurrent allocations in all; 0 means no limit.");
  f.maxBps = flags.Int(
      "max-bps", 0,
      fmt::format("Most bytes of relayed data per second of one allocation, client to peer and peer to client "
                  "each on its own budget, with a burst of one second; data beyond it is dropped. 0 means no "
                  "limit; at most {}.",
                  turn::allocation::kMaxBytesPerSecond));
  // The unit argument makes the stored number a count of seconds: both 7200 and 2h end up as 7200.
  f.maxLifetimeSeconds = flags.Duration(
      "max-lifetime", 3600, std::chrono::seconds(1),
      "The longest allocation lifetime a client may ask for, in seconds or as a duration (e.g. 2h); a request "
      "at or above it gets the default of 10 minutes. At least 10m.");
  f.drainTimeoutSeconds = flags.Duration(
      "drain-timeout", 0, std::chrono::seconds(1),
      "After SIGUSR1 (drain: new allocations are refused, open ones go on) the server exits when its last "
      "allocation ends, or once this much time has passed (seconds or a duration, e.g. 10m), closing what is "
      "left; 0 (the default) waits for the last allocation.");
  f.alternateServers = flags.String(
      "alternate-servers", "",
      "Servers to send new clients over UDP and TCP to while this one takes no new allocation (draining, or "
      "-total-quota reached): ADDR:PORT[,ADDR:PORT...], IPv4 or bracketed IPv6, e.g. 192.0.2.2:3478,[2001:db8::2]:3478. "
      "An authenticated Allocate then gets 300 (Try Alternate) naming the next one of the client's address family; "
      "without one it gets 486.");
  f.tlsAlternateServers = flags.String(
      "tls-alternate-servers", "", "The same as -alternate-servers for clients over TLS (needs -tls-port).");
  f.metricsAddr = flags.String("metrics-addr", "", "Serve Prometheus metrics (/metrics) and the health probes (/healthz, /readyz) over HTTP on this address; empty: off.");
  f.xdpInterfaces = flags.String(
      "xdp-interfaces", "",
      "Relay the ChannelData of UDP clients over IPv4 in the kernel: an XDP program attached to these interfaces "
      "(e.g. eth0,eth1) relays the bound channels' datagrams without waking the server. Needs CAP_BPF and "
      "CAP_NET_ADMIN (or root) and IPv4 forwarding on those interfaces; where the program cannot load, the server "
      "relays everything itself and says so. Empty: off.");
  f.socketBuffer = flags.Int(
      "socket-buffer", kDefaultSocketBuffer,
      "Receive and send buffer in bytes of each listening UDP socket (SO_RCVBUF, SO_SNDBUF), so that bursts wait "
      "in the queue instead of being dropped; the system caps it at net.core.rmem_max and wmem_max. 0 keeps the "
      "system's default.");
  f.threads = flags.Int("threads", 0,
                        "Threads that serve clients, each reading a UDP socket of its own on the listening "
                        "port and the relay sockets of the allocations made through it; 0 means one per "
                        "core.");
  // Counted in microseconds, so 2ms is stored as 2000.
  f.coalesceUs = flags.Duration(
      "coalesce-us", 0, std::chrono::microseconds(1),
      "Wake-up coalescing in microseconds: a thread under a steady stream of datagrams handles them in rounds at "
      "most this far apart instead of waking for each, adding up to this much delay per hop for far less CPU at "
      "RTP-like rates (e.g. 2000-5000; a value near the time between one thread's datagrams costs more than off); "
      "0 (the default) handles every datagram as soon as it arrives. Also as a duration, e.g. 2ms.");
  f.config = flags.String(
      "config", "",
      "Read settings from this file, one \"name = value\" per line with the flag names; flags given on the "
      "command line override it. SIGHUP reads it again.");
  f.version = flags.Bool("version", false, "Print the version and the source revision, and exit.");
  f.checkConfig = flags.Bool(
      "check-config", false,
      "Check every setting and the files they name (users, secrets, certificate and key), print the outcome and "
      "exit (0: valid, 2: refused), without opening a socket.");
  f.trace = flags.Bool("trace", true,
                       "Print a line per STUN message on standard output; a busy relay usually turns it off "
                       "(-trace=false).");
  // These two hold passwords or a secret in the text itself, unlike users-file and
  // auth-secret-file, which hold paths.
  flags.MarkSecret("users");
  flags.MarkSecret("auth-secret");
  return f;
}

// Each step below checks some settings, in the order the program has always
// reported them, and fills in the ones it checked.
using Step = std::expected<void, Refusal>;

// Status 2 marks a setting that is wrong; checkRequired passes 1 for one that is missing.
std::unexpected<Refusal> refuse(std::string message, int status = 2) {
  return std::unexpected(Refusal{.message = std::move(message), .status = status});
}

// Tests the numeric limits and the realm before it writes to s, so a refusal leaves s as it was.
// Negative values have to be gone by then: cast to size_t, -1 would turn into a huge limit instead
// of an error.
Step checkLimits(const Flags& f, Settings& s) {
  if (*f.maxTCP < 0) return refuse(fmt::format("invalid -max-tcp-connections {}: must be 0 (no limit) or more", *f.maxTCP));
  if (*f.maxTCPPerIP < 0) {
    return refuse(
        fmt::format("invalid -max-tcp-connections-per-ip {}: must be 0 (the default share) or more", *f.maxTCPPerIP));
  }
  // Characters and bytes are limited separately because one UTF-8 character can take up to four
  // bytes.
  if (!turn::RealmFits(*f.realm)) {
    return refuse(fmt::format("invalid -realm of {} bytes: a realm has at most {} characters and {} bytes (RFC 5389)",
                              f.realm->size(), turn::kMaxRealmCharacters, turn::kMaxRealmBytes));
  }
  if (*f.socketBuffer < 0 || *f.socketBuffer > kMaxSocketBuffer) {
    return refuse(fmt::format("invalid -socket-buffer {}: must be from 0 (the system's default) to {}",
                              *f.socketBuffer, kMaxSocketBuffer));
  }
  if (*f.threads < 0 || *f.threads > kMaxThreads) {
    return refuse(fmt::format("invalid -threads {}: must be from 0 (one per core) to {}", *f.threads, kMaxThreads));
  }
  if (*f.coalesceUs < 0 || *f.coalesceUs > common::kMaxCoalesce.count()) {
    return refuse(fmt::format("invalid -coalesce-us {}: must be from 0 (off) to {}", *f.coalesceUs,
                              common::kMaxCoalesce.count()));
  }
  s.maxTCPConnections = static_cast<size_t>(*f.maxTCP);
  s.maxTCPConnectionsPerIP = static_cast<size_t>(*f.maxTCPPerIP);
  // readCredentials loads the users with this realm, so it must be set before that step.
  s.realm = *f.realm;
  s.socketBuffer = static_cast<int>(*f.socketBuffer);
  s.threads = static_cast<size_t>(*f.threads);
  s.coalesce = std::chrono::microseconds(*f.coalesceUs);
  return {};
}

// The two settings without which there is nothing to serve keep status 1:
// a public address (-public-ip, -public-ip6 or both) and users.
Step checkRequired(const Flags& f) {
  // One address family is enough, so the refusal comes when both are empty.
  if (f.publicIP->empty() && f.publicIP6->empty()) return refuse("'public-ip' is required", 1);
  // A shared secret, inline or from a file, can take the place of a user list, as clients then
  // bring time-limited names.
  const bool sharedSecret = !f.secretFile->empty() || !f.secret->empty();
  if (f.users->empty() && f.usersFile->empty() && !sharedSecret) return refuse("'users' is required", 1);
  return {};
}

// Clients are told this address as their IPv4 relay's, so it must be one a
// datagram can be sent to, of that family.
std::string_view publicIPProblem(const common::IP& ip) {
  // The result is the reason for a refusal, or an empty view when the address will do. The reasons
  // are string literals, so the view stays valid after the return.
  if (ip.IsUnspecified()) return "the unspecified address; give the address clients reach the relay on";
  // The address is IPv6 from here to the end of this block, so a first byte of 0xff means
  // ff00::/8, the multicast range.
  if (!ip.IsV4()) {
    if (ip.bytes()[0] == 0xff) return "a multicast address; give the unicast address clients reach the relay on";
    return "an IPv6 address, but the relay serves IPv4 on -public-ip; give its IPv4 address (IPv6 takes "
           "-public-ip6)";
  }
  const common::IP v4 = *ip.To4();
  const auto b = v4.bytes();
  if (b[0] >= 224 && b[0] <= 239) return "a multicast address; give the unicast address clients reach the relay on";
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) {
    return "the broadcast address; give the unicast address clients reach the relay on";
  }
  return {};
}

// The same for the IPv6 relays' address: a unicast IPv6 address, not an
// IPv4 one in either form (IPv4 relays take -public-ip).
std::string_view publicIP6Problem(const common::IP& ip) {
  if (ip.size() == 4) return "an IPv4 address; give the IPv6 address clients reach the relay on (IPv4 takes -public-ip)";
  if (ip.IsV4()) {
    return "an IPv4-mapped address; give the IPv6 address clients reach the relay on (IPv4 takes -public-ip)";
  }
  if (ip.IsUnspecified()) return "the unspecified address; give the address clients reach the relay on";
  if (ip.bytes()[0] == 0xff) return "a multicast address; give the unicast address clients reach the relay on";
  return {};
}

// Judges the public addresses, the port, the choice of secret flag and the relay ports. An address
// left out is not written to s; checkRequired has already made sure that at least one was given.
Step checkAddresses(const Flags& f, Settings& s) {
  // A host name would have to be resolved, and to one address for good;
  // clients are told this address, so it is given as one.
  std::optional<common::IP> ip;
  if (!f.publicIP->empty()) {
    ip = common::IP::Parse(*f.publicIP);
    if (!ip) return refuse(fmt::format("invalid -public-ip {}: not an IP address", logging::Quoted(*f.publicIP)));
    if (std::string_view problem = publicIPProblem(*ip); !problem.empty()) {
      return refuse(fmt::format("invalid -public-ip {}: {}", logging::Quoted(*f.publicIP), problem));
    }
  }
  std::optional<common::IP> ip6;
  if (!f.publicIP6->empty()) {
    ip6 = common::IP::Parse(*f.publicIP6);
    if (!ip6) return refuse(fmt::format("invalid -public-ip6 {}: not an IP address", logging::Quoted(*f.publicIP6)));
    if (std::string_view problem = publicIP6Problem(*ip6); !problem.empty()) {
      return refuse(fmt::format("invalid -public-ip6 {}: {}", logging::Quoted(*f.publicIP6), problem));
    }
  }
  if (*f.port < 0 || *f.port > 65535) return refuse(fmt::format("invalid -port {}: not a port", *f.port));  // 0: the system chooses
  // Using both is refused because readCredentials loads from one source; with both set it would
  // take the file and ignore the other.
  if (!f.secretFile->empty() && !f.secret->empty()) {
    return refuse("-auth-secret and -auth-secret-file cannot be used together");
  }
  // Without the flag, s.relayPorts keeps its default.
  if (!f.relayPorts->empty()) {
    auto range = ParsePortRange(*f.relayPorts);
    if (!range) return refuse(fmt::format("invalid -relay-ports {}: {}", logging::Quoted(*f.relayPorts), range.error()));
    s.relayPorts = *range;
  }
  // To4 has a value here because publicIPProblem refused whatever is not IPv4.
  if (ip) s.publicIP = *ip->To4();
  if (ip6) s.publicIP6 = *ip6;
  s.port = static_cast<uint16_t>(*f.port);
  s.tcp = *f.tcp;
  return {};
}

Step checkTLS(const Flags& f, Settings& s) {
  // Files given without a port are refused instead of ignored, since the operator could otherwise
  // believe that TLS was on.
  if (*f.tlsPort == 0) {
    if (!f.tlsCert->empty() || !f.tlsKey->empty()) return refuse("-tls-cert and -tls-key need -tls-port");
    return {};
  }
  // Zero has been handled above, so this catches negative numbers and those over 65535.
  if (*f.tlsPort < 1 || *f.tlsPort > 65535) return refuse(fmt::format("invalid -tls-port {}: not a port", *f.tlsPort));
  if (f.tlsCert->empty() || f.tlsKey->empty()) return refuse("-tls-port needs -tls-cert and -tls-key");
  // Loading now brings a missing or unusable file to light while the settings are still being
  // checked, in check mode too.
  auto ctx = net::TLSServerContext::Load(*f.tlsCert, *f.tlsKey);
  if (!ctx) return refuse(ctx.error().Text());
  s.tlsPort = static_cast<uint16_t>(*f.tlsPort);
  s.tls = std::move(*ctx);
  return {};
}

// Fills in the peer ranges, the quotas, and the bandwidth and time limits. Values are stored as
// their checks pass, so s may be partly filled on a refusal; ParseSettings then drops it.
Step checkPolicy(const Flags& f, Settings& s) {
  auto ranges = ParsePeerRanges(*f.allowPeers, *f.denyPeers);
  if (!ranges) return refuse(ranges.error().Text());
  // The flag name travels with its value, so one message serves both quotas.
  for (const auto& [name, value] : {std::pair{"user-quota", *f.userQuota}, std::pair{"total-quota", *f.totalQuota}}) {
    if (value < 0) return refuse(fmt::format("invalid -{} {}: must be 0 (no limit) or more", name, value));
  }
  s.peerRanges = std::move(*ranges);
  s.userQuota = static_cast<uint64_t>(*f.userQuota);
  s.totalQuota = static_cast<uint64_t>(*f.totalQuota);
  // The sign is tested first; the cast that follows then keeps the value, and the comparison is
  // between unsigned numbers.
  if (*f.maxBps < 0 || static_cast<uint64_t>(*f.maxBps) > turn::allocation::kMaxBytesPerSecond) {
    return refuse(fmt::format("invalid -max-bps {}: must be from 0 (no limit) to {}", *f.maxBps,
                              turn::allocation::kMaxBytesPerSecond));
  }
  s.maxBytesPerSecond = static_cast<uint64_t>(*f.maxBps);
  // LIFETIME carries 32 bits of seconds: a longer ceiling could never be asked for.
  constexpr int64_t kLongestLifetime = 0xFFFFFFFF;
  const int64_t defaultLifetime = std::chrono::seconds(turn::server::kDefaultAllocationLifetime).count();
  // Both ends are allowed. With the default lifetime of 10 minutes, 10m passes as 600 and 5m is
  // refused as 300; the upper end is 4294967295.
  if (*f.maxLifetimeSeconds < defaultLifetime || *f.maxLifetimeSeconds > kLongestLifetime) {
    return refuse(fmt::format("invalid -max-lifetime {}s: must be from {}s (the default lifetime) to {}s",
                              *f.maxLifetimeSeconds, defaultLifetime, kLongestLifetime));
  }
  s.maxLifetime = std::chrono::seconds(*f.maxLifetimeSeconds);
  if (*f.drainTimeoutSeconds < 0) {
    return refuse(fmt::format("invalid -drain-timeout {}s: must be 0 (wait for the last allocation) or more",
                              *f.drainTimeoutSeconds));
  }
  s.drainTimeout = std::chrono::seconds(*f.drainTimeoutSeconds);
  return {};
}

// A list of ADDR:PORT, blanks around the commas allowed: IP literals only (a name would have to be resolved,
// and clients are told the address), IPv6 in brackets, a port that is not 0.
std::expected<std::vector<common::Addr>, Refusal> parseAlternates(std::string_view flag, std::string_view list) {
  // Order and duplicates are kept as written.
  std::vector<common::Addr> out;
  // Items are cut off the front until the text is used up. One trailing comma is therefore
  // accepted, while a leading or doubled one gives an empty item, which is refused.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma, find gives npos and substr takes the whole rest.
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Consumes the comma together with the item. The last item needs its own case: npos + 1 wraps
    // to 0, nothing would be removed and the loop would not end.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    // Made after the blanks are gone, so the messages quote the trimmed item.
    auto bad = [&](std::string_view why) {
      return refuse(fmt::format("invalid -{} {}: {}", flag, logging::Quoted(item), why));
    };
    auto parts = common::SplitHostPort(item);
    if (!parts) return bad("not ADDR:PORT (an IPv6 address goes in brackets, e.g. [2001:db8::2]:3478)");
    const auto [host, portText] = *parts;
    // Taken from the item, because host is the bare address without its brackets.
    const bool bracketed = !item.empty() && item.front() == '[';
    auto ip = common::IP::Parse(host);
    if (host.empty() || !ip) return bad("not an IP address with a port");
    if (bracketed && host.find(':') == std::string_view::npos) return bad("an IPv4 address goes without brackets");
    if (ip->IsUnspecified()) return bad("the unspecified address; give an address clients can reach");
    const auto port = common::ParsePort(portText);
    // Zero is allowed for -port, but it is not a port a client can be sent to.
    if (!port || *port == 0) return bad("not a port from 1 to 65535");
    out.push_back(common::Addr::UDP(*ip, *port));
  }
  return out;
}

// Parses both lists before s changes. The TLS list is checked against s.tlsPort, which checkTLS
// sets, so this step must come after that one.
Step checkAlternates(const Flags& f, Settings& s) {
  auto plain = parseAlternates("alternate-servers", *f.alternateServers);
  // The refusal is passed on unchanged, as it already names the flag and the item.
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto tls = parseAlternates("tls-alternate-servers", *f.tlsAlternateServers);
  if (!tls) return std::unexpected(std::move(tls.error()));
  if (!tls->empty() && s.tlsPort == 0) return refuse("-tls-alternate-servers needs -tls-port");
  s.alternateServers = std::move(*plain);
  s.tlsAlternateServers = std::move(*tls);
  return {};
}

// Loads the users and then, if one is configured, the shared secret source. It needs s.realm from
// checkLimits. Without a secret flag s.secrets is left unset.
Step readCredentials(const Flags& f, Settings& s) {
  auto users = LoadUsers(*f.users, *f.usersFile, s.realm);
  if (!users) return refuse(users.error().Text());
  // The source texts are kept beside the loaded table because a reload has to combine the list and
  // the file again.
  s.users = *f.users;
  s.usersFile = *f.usersFile;
  s.initialUsers = std::move(*users);
  if (f.secretFile->empty() && f.secret->empty()) return {};

  auto secrets = std::make_shared<turn::server::SharedSecretAuth>();
  common::Error err;
  if (!f.secretFile->empty()) {
    err = secrets->LoadFile(*f.secretFile);
  } else {
    // SetSecrets takes a list, so the single secret goes in as an array of one.
    const std::string_view one[] = {*f.secret};
    err = secrets->SetSecrets(one);
  }
  // One test covers both sources: err is set by whichever call was made.
  if (err) return refuse(err.Text());
  // Empty when the secret came from -auth-secret, which has no file to read again.
  s.secretFile = *f.secretFile;
  s.secrets = std::move(secrets);
  return {};
}

// Only the form of the address: whether it can be served shows when the
// responder listens.
Step checkMetrics(const Flags& f, Settings& s) {
  if (f.metricsAddr->empty()) return {};
  const auto quoted = logging::Quoted(*f.metricsAddr);
  auto addr = common::Addr::Parse(common::Network::kTCP, *f.metricsAddr);
  if (!addr) return refuse(fmt::format("invalid -metrics-addr {}: {}", quoted, addr.error().Text()));
  // ":9641" would serve every interface without saying so.
  if (f.metricsAddr->front() == ':') {
    return refuse(fmt::format(
        "invalid -metrics-addr {}: no host; give the address to bind, e.g. 127.0.0.1:{} (or 0.0.0.0:{} for every "
        "interface)",
        quoted, addr->port, addr->port));
  }
  // A wildcard written out is taken as a deliberate choice and accepted with a warning, whereas
  // the bare ":port" form was refused above.
  if (addr->ip.IsUnspecified()) {
    s.warnings.push_back(fmt::format(
        "warning: -metrics-addr {} serves metrics on every interface, without authentication; keep the port closed "
        "to the outside",
        *f.metricsAddr));
  }
  s.metricsAddr = *f.metricsAddr;
  return {};
}

// Names of interfaces that exist now (in the program's network namespace);
// whether the fast path loads on them shows at the start.
Step checkXDP(const Flags& f, Settings& s) {
  // Splits the list as parseAlternates does: blanks are trimmed and an empty item is refused.
  std::string_view list = *f.xdpInterfaces;
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The copy supplies the terminating NUL that if_nametoindex needs; name is a view into the
    // list and may be followed by a comma.
    const std::string text(name);
    // IF_NAMESIZE counts the NUL, so on Linux, where it is 16, a name has at most 15 characters.
    // if_nametoindex gives 0 when no interface has the name.
    if (text.empty() || text.size() >= IF_NAMESIZE || if_nametoindex(text.c_str()) == 0) {
      return refuse(fmt::format("invalid -xdp-interfaces: no interface named {}", logging::Quoted(text)));
    }
    // A repeated name is dropped: eth0,eth1,eth0 gives eth0 and eth1, in that order.
    if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
  }
  s.xdpInterfaces = std::move(names);
  return {};
}

// The flags of the command line, then the config file's settings under
// them (not read for -version); a refusal for anything wrong in either.
std::expected<void, Refusal> parse(int argc, const char* const* argv, FlagSet& flags, const Flags& f) {
  // Skips the program name; with argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (common::Error err = flags.Parse(args)) {
    // Help travels as a refusal whose message is the usage text, with logLine off to tell it from
    // an error line.
    if (err == errHelp) return std::unexpected(Refusal{.message = flags.Usage(), .status = 2, .logLine = false});
    return refuse(err.Text() + " (-help lists the flags)");
  }
  // Parse has to come first, as it fills in f.config. Stopping at -version lets that flag work
  // even with a broken config file.
  if (*f.version || f.config->empty()) return {};
  // Runs after the command line, so that the flags given there are known and can override the
  // file.
  if (common::Error err = ApplyConfigFile(flags, *f.config)) return refuse(err.Text());
  return {};
}

}  // namespace

// Parses into a fresh FlagSet and returns the values without the checks of ParseSettings, so one
// of them may still be out of range. rereadConfig uses the result to find what changed.
std::expected<SettingValues, Refusal> ReadSettingValues(int argc, const char* const* argv) {
  FlagSet flags(argc > 0 ? argv[0] : "turn-server");
  const Flags f = defineFlags(flags);
  if (auto parsed = parse(argc, argv, flags, f); !parsed) return std::unexpected(std::move(parsed.error()));
  return flags.Values();
}

std::expected<Settings, Refusal> ParseSettings(int argc, const char* const* argv) {
  FlagSet flags(argc > 0 ? argv[0] : "turn-server");
  const Flags f = defineFlags(flags);
  if (auto parsed = parse(argc, argv, flags, f); !parsed) return std::unexpected(std::move(parsed.error()));
  Settings s;
  // Returns before the checks, so -version needs neither a public address nor users. Apart from
  // the mode, s keeps its defaults.
  if (*f.version) {
    s.mode = Mode::kVersion;
    return s;
  }
  // Both modes pass through the same steps below, so a check refuses what a start would refuse
  // here.
  s.mode = *f.checkConfig ? Mode::kCheck : Mode::kServe;
  s.configFile = *f.config;
  s.trace = *f.trace;
  // The values as parsed, kept as a base against which a reload can look for changes.
  s.values = flags.Values();

  if (Step step = checkLimits(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkRequired(f); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkAddresses(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkTLS(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkPolicy(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkAlternates(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = readCredentials(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkMetrics(f, s); !step) return std::unexpected(std::move(step.error()));
  if (Step step = checkXDP(f, s); !step) return std::unexpected(std::move(step.error()));
  return s;
}

}  // namespace app
