// The program's command line, parsed and checked as a whole before anything
// is started: every setting that can be refused without opening a socket is
// refused here, with a message naming it (or its file), never a password,
// secret or key.
#pragma once

#include "common/addr.h"
#include "common/ip.h"
#include "flags.h"
#include "net/host_tls.h"
#include "peer_policy_flags.h"
#include "turn/server/shared_secret_auth.h"
#include "users.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Every setting's value as text in one canonical form, by flag name (after
// the config file and the command line over it): what a reload compares.
using SettingValues = std::map<std::string, std::string, std::less<>>;

// What the program is asked to do with its settings.
enum class Mode {
  kServe,
  kVersion,  // -version: print the version and revision, nothing is checked
  kCheck,    // -check-config: check every setting and file, open no socket
};

// Settings that passed every check, with the files they name already read.
struct Settings {
  Mode mode = Mode::kServe;
  std::string configFile;  // -config; empty: none
  SettingValues values;    // as parsed, for a reload to compare
  // Accepted settings worth a word of caution, printed before the start.
  std::vector<std::string> warnings;
  bool trace = true;  // -trace: a line per STUN message on standard output

  // -public-ip, -public-ip6: the relay addresses given to clients; at least
  // one is set, an empty one turns its family off (no listeners, no relays).
  common::IP publicIP;
  common::IP publicIP6;
  uint16_t port = 0;    // -port: UDP, and TCP with -tcp
  bool tcp = false;
  std::string realm;

  std::string users;      // -users, kept to be combined with the file again at a reload
  std::string usersFile;  // empty: none
  usersMap initialUsers;  // both of them, as read now
  std::string secretFile;  // empty: none
  // Null: no shared secret (-auth-secret-file or -auth-secret).
  std::shared_ptr<const turn::server::SharedSecretAuth> secrets;

  uint16_t tlsPort = 0;                        // 0: no TLS
  std::shared_ptr<net::TLSServerContext> tls;  // loaded when tlsPort is set
  std::optional<PortRange> relayPorts;         // none: any port the system gives
  PeerRanges peerRanges;

  size_t maxTCPConnections = 0;
  size_t maxTCPConnectionsPerIP = 0;
  uint64_t userQuota = 0;
  uint64_t totalQuota = 0;
  uint64_t maxBytesPerSecond = 0;  // -max-bps: of each allocation and way; 0: no limit
  std::chrono::seconds maxLifetime{3600};  // -max-lifetime: the ceiling of requested lifetimes
  std::chrono::seconds drainTimeout{0};    // -drain-timeout; 0: wait for the last allocation
  // Where new Allocates go while the server takes none (-alternate-servers,
  // -tls-alternate-servers); empty: 486.
  std::vector<common::Addr> alternateServers;
  std::vector<common::Addr> tlsAlternateServers;
  std::string metricsAddr;  // empty: no metrics
  // -xdp-interfaces: where the XDP fast path is attached, each an interface
  // that existed when checked; empty: off.
  std::vector<std::string> xdpInterfaces;
  int socketBuffer = 0;
  size_t threads = 0;
  std::chrono::microseconds coalesce{0};
};

// Why the program does not start, and how it says so.
struct Refusal {
  std::string message;
  int status = 2;
  // A log line on standard error ("2024/03/01 10:04:05 message"); otherwise
  // the message is printed as it is (a flag error with the usage listing).
  bool logLine = true;
};

// Parses and checks the command line and the config file it names (argv[0]
// names the program in the usage listing). Status 1 for a missing
// -public-ip (and -public-ip6) or users, 2 for any other refusal and for a help request. Opens
// no socket and starts no thread. With -version nothing else is checked.
std::expected<Settings, Refusal> ParseSettings(int argc, const char* const* argv);

// The settings' values from the same command line and the config file as it
// reads now, unchecked beyond their syntax: what a reload compares with
// Settings::values. The refusal names the file and line.
std::expected<SettingValues, Refusal> ReadSettingValues(int argc, const char* const* argv);

}  // namespace app
