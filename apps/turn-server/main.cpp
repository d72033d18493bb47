// turn-server: a TURN relay on one UDP port that prints every STUN message
// passing through its listening socket.
//
//   turn-server -public-ip 192.0.2.10 -users-file /etc/turn/users [-port 3478] [-realm ...]
//   turn-server -public-ip 192.0.2.10 -users alice=secret,bob=hunter2 [-metrics-addr 127.0.0.1:9641]
//   turn-server -public-ip 192.0.2.10 -auth-secret-file /etc/turn/secret
//       -tls-port 5349 -tls-cert fullchain.pem -tls-key privkey.pem -relay-ports 49152-65535
//   turn-server -public-ip 127.0.0.1 -users demo=demopass -allow-peers 127.0.0.0/8
//
// SIGHUP reads the users file, the secret file and the TLS certificate and
// key again; SIGINT and SIGTERM stop the server.
#include "common/ip.h"
#include "common/runtime.h"
#include "flags.h"
#include "logging/default_logger.h"
#include "logging/escape.h"
#include "logging/line_logger.h"
#include "logging/writer.h"
#include "metrics/http_server.h"
#include "metrics/metrics.h"
#include "net/host_tcp.h"
#include "net/host_tls.h"
#include "net/host_udp_conn.h"
#include "peer_policy_flags.h"
#include "revision.h"
#include "stun_logger.h"
#include "turn/relay_address_generator_port_range.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "turn/server/shared_secret_auth.h"
#include "users.h"
#include "vnet/net.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

namespace {

constexpr char kDefaultRealm[] = "turn.example.org";

// A saturated listening socket loses datagrams when its receive queue
// overflows; 4 MiB holds a few thousand of them.
constexpr int64_t kDefaultSocketBuffer = 4 << 20;
constexpr int64_t kMaxSocketBuffer = 1 << 30;
constexpr int64_t kMaxThreads = 1024;

// How long an orderly exit waits for queued output to reach standard output
// (never longer, even when nobody reads it).
constexpr auto kExitFlush = std::chrono::milliseconds(300);

// The closed server and metrics responder, deliberately never destroyed (see Run).
std::shared_ptr<turn::Server>* retired = nullptr;
std::unique_ptr<metrics::HTTPServer>* retiredMetrics = nullptr;

// The program's own fatal conditions go to standard error in the standard
// logger layout: "2024/03/01 10:04:05 message".
logging::LineLogger& StdLog() {
  static auto* log = new logging::LineLogger(logging::Stderr(), "", logging::LineLogger::kStdFlags);
  return *log;
}

[[noreturn]] void Fatal(const std::string& message) {
  (void)StdLog().Output(message);
  std::exit(1);
}

// Logs the message, repeats it on standard error and ends the process with
// status 2 without running exit handlers: server tasks may still be running.
[[noreturn]] void Abort(const std::string& message) {
  (void)StdLog().Output(message);
  (void)logging::WriteAll(STDERR_FILENO, fmt::format("{}\n", message));
  std::_Exit(2);
}

// Exits with status 2 after logging `message` on standard error; for
// settings refused before anything was started.
[[noreturn]] void Refuse(const std::string& message) {
  (void)StdLog().Output(message);
  std::exit(2);
}

// What SIGHUP reads again. A source that fails keeps what it had; each
// outcome is one line on standard error naming the file, never a secret.
struct Reloadable {
  std::string users;      // -users, unchanged, combined with the file again
  std::string usersFile;  // empty: none
  std::string realm;
  std::shared_ptr<UserTable> userTable;
  std::string secretFile;  // empty: none
  std::shared_ptr<turn::server::SharedSecretAuth> secrets;
  std::shared_ptr<net::TLSServerContext> tls;  // null: no TLS
};

void Reload(const Reloadable& r) {
  bool any = false;
  if (!r.usersFile.empty()) {
    any = true;
    auto loaded = LoadUsers(r.users, r.usersFile, r.realm, EmptyUsersFile::kRefused);
    if (!loaded) {
      (void)StdLog().Output(fmt::format("reload: keeping the previous users: {}", loaded.error()));
    } else {
      const size_t n = loaded->size();
      r.userTable->Replace(std::move(*loaded));
      (void)StdLog().Output(fmt::format("reload: users file {}: {} users", logging::Quoted(r.usersFile), n));
    }
  }
  if (!r.secretFile.empty()) {
    any = true;
    if (common::Error err = r.secrets->LoadFile(r.secretFile)) {
      (void)StdLog().Output(fmt::format("reload: keeping the previous auth secrets: {}", err));
    } else {
      (void)StdLog().Output(fmt::format("reload: auth secret file {}: {} secrets", logging::Quoted(r.secretFile),
                                        r.secrets->SecretCount()));
    }
  }
  if (r.tls) {
    any = true;
    if (common::Error err = r.tls->Reload()) {
      (void)StdLog().Output(fmt::format("reload: keeping the previous TLS certificate: {}", err));
    } else {
      (void)StdLog().Output(fmt::format("reload: TLS certificate {} and key {}", logging::Quoted(r.tls->CertFile()),
                                        logging::Quoted(r.tls->KeyFile())));
    }
  }
  if (!any) (void)StdLog().Output("reload: nothing to reload (no users file, secret file or TLS certificate)");
}

int Run(const std::string& program, const std::vector<std::string>& args, const sigset_t& signals) {
  FlagSet flags(program);
  std::string* publicIP = flags.String("public-ip", "", "IP Address that TURN can be contacted by.");
  int64_t* port = flags.Int("port", 3478, "Listening port.");
  std::string* users = flags.String("users", "", "List of username and password (e.g. \"user=pass,user=pass\")");
  std::string* usersFile =
      flags.String("users-file", "", "Read users from a file, one name=password per line; # starts a comment.");
  std::string* realm = flags.String("realm", kDefaultRealm, fmt::format("Realm (defaults to \"{}\")", kDefaultRealm));
  bool* tcp = flags.Bool("tcp", false, "Also accept TURN over TCP on the listening port.");
  std::string* secretFile = flags.String(
      "auth-secret-file", "",
      "Accept time-limited credentials made with the shared secret in this file (TURN REST API).");
  // The default is empty, so the usage listing never shows a secret.
  std::string* secret = flags.String(
      "auth-secret", "",
      "Accept time-limited credentials made with this shared secret; for trials only: other local users can read "
      "it in the process list (use -auth-secret-file).");
  int64_t* tlsPort = flags.Int("tls-port", 0, "Also accept TURN over TLS on this TCP port (0: off).");
  std::string* tlsCert = flags.String(
      "tls-cert", "", "TLS certificate file (PEM): the server's certificate, then its intermediate certificates.");
  std::string* tlsKey = flags.String("tls-key", "", "TLS private key file (PEM, not encrypted) of -tls-cert.");
  std::string* relayPorts = flags.String(
      "relay-ports", "",
      "Relay sockets use ports in this range, e.g. 49152-65535; empty: any port the system gives.");
  int64_t* maxTCP = flags.Int("max-tcp-connections", static_cast<int64_t>(turn::kDefaultMaxTCPConnections),
                              "Most concurrent TURN-over-TCP connections; 0 means no limit.");
  int64_t* maxTCPPerIP = flags.Int(
      "max-tcp-connections-per-ip", 0,
      "Most concurrent TURN-over-TCP or TLS connections from one source (an IPv4 address, an IPv6 /64); 0 means "
      "the smaller of 64 and a tenth of -max-tcp-connections (64 when that is 0).");
  std::string* allowPeers = flags.String(
      "allow-peers", "", "Peer address ranges to relay to even though denied by default, e.g. 10.0.0.0/8,127.0.0.1/32.");
  std::string* denyPeers = flags.String("deny-peers", "", "Further peer address ranges never to relay to.");
  int64_t* userQuota = flags.Int("user-quota", 0, "Most concurrent allocations per user; 0 means no limit.");
  int64_t* totalQuota = flags.Int("total-quota", 0, "Most concurrent allocations in all; 0 means no limit.");
  std::string* metricsAddr =
      flags.String("metrics-addr", "", "Serve Prometheus metrics over HTTP on this address; empty: off.");
  int64_t* socketBuffer = flags.Int(
      "socket-buffer", kDefaultSocketBuffer,
      "Receive and send buffer in bytes of each listening UDP socket (SO_RCVBUF, SO_SNDBUF), so that bursts wait "
      "in the queue instead of being dropped; the system caps it at net.core.rmem_max and wmem_max. 0 keeps the "
      "system's default.");
  int64_t* threads = flags.Int("threads", 0,
                               "Threads that serve clients, each reading a UDP socket of its own on the listening "
                               "port and the relay sockets of the allocations made through it; 0 means one per "
                               "core.");
  int64_t* coalesceUs = flags.Int(
      "coalesce-us", 0,
      "Wake-up coalescing in microseconds: a thread under a steady stream of datagrams handles them in rounds at "
      "most this far apart instead of waking for each, adding up to this much delay per hop for far less CPU at "
      "RTP-like rates (e.g. 2000-5000; a value near the time between one thread's datagrams costs more than off); "
      "0 (the default) handles every datagram as soon as it arrives.");

  if (common::Error err = flags.Parse(args)) {
    std::string out = err == errHelp ? "" : err.Text() + "\n";
    out += flags.Usage();
    (void)logging::WriteAll(STDERR_FILENO, out);
    return 2;
  }

  if (*maxTCP < 0) Refuse(fmt::format("invalid -max-tcp-connections {}: must be 0 (no limit) or more", *maxTCP));
  if (*maxTCPPerIP < 0) {
    Refuse(fmt::format("invalid -max-tcp-connections-per-ip {}: must be 0 (the default share) or more", *maxTCPPerIP));
  }
  if (!turn::RealmFits(*realm)) {
    Refuse(fmt::format("invalid -realm of {} bytes: a realm has at most {} characters and {} bytes (RFC 5389)",
                       realm->size(), turn::kMaxRealmCharacters, turn::kMaxRealmBytes));
  }
  if (*socketBuffer < 0 || *socketBuffer > kMaxSocketBuffer) {
    Refuse(fmt::format("invalid -socket-buffer {}: must be from 0 (the system's default) to {}", *socketBuffer,
                       kMaxSocketBuffer));
  }
  if (*threads < 0 || *threads > kMaxThreads) {
    Refuse(fmt::format("invalid -threads {}: must be from 0 (one per core) to {}", *threads, kMaxThreads));
  }
  if (*coalesceUs < 0 || *coalesceUs > common::kMaxCoalesce.count()) {
    Refuse(fmt::format("invalid -coalesce-us {}: must be from 0 (off) to {}", *coalesceUs,
                       common::kMaxCoalesce.count()));
  }
  if (publicIP->empty()) Fatal("'public-ip' is required");
  const bool sharedSecret = !secretFile->empty() || !secret->empty();
  if (users->empty() && usersFile->empty() && !sharedSecret) Fatal("'users' is required");

  // Every setting is checked before any socket is opened: a bad one ends the
  // program with status 2 and a message that names it (or its file), never
  // a password, secret or key.
  if (!secretFile->empty() && !secret->empty()) Refuse("-auth-secret and -auth-secret-file cannot be used together");
  std::optional<PortRange> relayRange;
  if (!relayPorts->empty()) {
    auto r = ParsePortRange(*relayPorts);
    if (!r) Refuse(fmt::format("invalid -relay-ports {}: {}", logging::Quoted(*relayPorts), r.error()));
    relayRange = *r;
  }
  std::shared_ptr<net::TLSServerContext> tls;
  if (*tlsPort != 0) {
    if (*tlsPort < 1 || *tlsPort > 65535) Refuse(fmt::format("invalid -tls-port {}: not a port", *tlsPort));
    if (tlsCert->empty() || tlsKey->empty()) Refuse("-tls-port needs -tls-cert and -tls-key");
    auto ctx = net::TLSServerContext::Load(*tlsCert, *tlsKey);
    if (!ctx) Refuse(ctx.error().Text());
    tls = std::move(*ctx);
  } else if (!tlsCert->empty() || !tlsKey->empty()) {
    Refuse("-tls-cert and -tls-key need -tls-port");
  }

  auto peerRanges = ParsePeerRanges(*allowPeers, *denyPeers);
  if (!peerRanges) Refuse(peerRanges.error().Text());
  for (const auto& [name, value] : {std::pair{"user-quota", *userQuota}, std::pair{"total-quota", *totalQuota}}) {
    if (value < 0) Refuse(fmt::format("invalid -{} {}: must be 0 (no limit) or more", name, value));
  }

  auto loaded = LoadUsers(*users, *usersFile, *realm);
  if (!loaded) Refuse(loaded.error().Text());
  // Read by the key lookup from the read loops; swappable while they run.
  auto userTable = std::make_shared<UserTable>(std::move(*loaded));

  std::shared_ptr<turn::server::SharedSecretAuth> secrets;
  if (sharedSecret) {
    secrets = std::make_shared<turn::server::SharedSecretAuth>();
    common::Error err;
    if (!secretFile->empty()) {
      err = secrets->LoadFile(*secretFile);
    } else {
      const std::string_view one[] = {*secret};
      err = secrets->SetSecrets(one);
    }
    if (err) Refuse(err.Text());
  }

  if (common::Error err = common::ConfigureRuntime(common::RuntimeConfig{
          .Threads = static_cast<size_t>(*threads), .Coalesce = std::chrono::microseconds(*coalesceUs)})) {
    Abort(err.Text());
  }

  // The host network for the relay sockets. The listening port gets one
  // socket per io thread: the kernel hands each client's datagrams to one of
  // them, and that thread reads, handles and answers them and owns the
  // client's allocation and relay socket.
  auto network = vnet::NewNet();
  auto udp = net::ListenUDPPerThread("udp4", fmt::format("0.0.0.0:{}", *port),
                                     net::UDPOptions{.SocketBuffer = static_cast<int>(*socketBuffer)});
  if (!udp) Abort(fmt::format("Failed to create TURN server listener: {}", udp.error().Text()));
  std::shared_ptr<net::HostTCPListener> tcpListener;
  if (*tcp) {
    auto l = net::ListenTCP("tcp4", fmt::format("0.0.0.0:{}", *port));
    if (!l) Abort(fmt::format("Failed to create TURN server listener: {}", l.error().Text()));
    tcpListener = std::move(*l);
  }
  std::shared_ptr<net::HostTLSListener> tlsListener;
  if (tls) {
    // Only TLS on this port: a client that does not complete a handshake
    // within net::kTLSHandshakeTimeout is dropped, and nothing is served in
    // the clear.
    auto l = net::ListenTLS("tcp4", fmt::format("0.0.0.0:{}", *tlsPort), tls);
    if (!l) Abort(fmt::format("Failed to create TURN server listener: {}", l.error().Text()));
    tlsListener = std::move(*l);
  }

  // Trace and log lines share one bounded queue to standard output, so a
  // reader that stops reading costs lines, never service.
  std::shared_ptr<logging::QueuedWriter> output = TraceOutput();

  // Metrics cost nothing unless asked for: without an address the server
  // gets no Metrics object and counts nothing.
  std::shared_ptr<metrics::Metrics> counts;
  std::unique_ptr<metrics::HTTPServer> metricsServer;
  if (!metricsAddr->empty()) {
    counts = std::make_shared<metrics::Metrics>(metrics::Options{
        .version = TURN_VERSION,
        .revision = TURN_REVISION,
        .traceLinesDropped = [output] { return output->Dropped(); },
    });
    auto http = metrics::HTTPServer::Listen(*metricsAddr, counts);
    if (!http) Abort(fmt::format("Failed to serve metrics: {}", http.error().Text()));
    metricsServer = std::move(*http);
  }

  // One generator per socket or listener, all alike.
  // A text that is not an IP leaves the address absent; NewServer rejects it.
  const common::IP relayIP = common::IP::Parse(*publicIP).value_or(common::IP());
  auto newGenerator = [&]() -> std::shared_ptr<turn::RelayAddressGeneratorStatic> {
    std::shared_ptr<turn::RelayAddressGeneratorStatic> g;
    if (relayRange) {
      auto ranged = std::make_shared<turn::RelayAddressGeneratorPortRange>();
      ranged->MinPort = relayRange->min;
      ranged->MaxPort = relayRange->max;
      g = std::move(ranged);
    } else {
      g = std::make_shared<turn::RelayAddressGeneratorStatic>();
    }
    g->RelayAddress = relayIP;
    g->Address = "0.0.0.0";
    g->Net = network;
    return g;
  };

  // Relaying is refused into the host's own and private networks, and back
  // to the server's own addresses (those of every interface, as the
  // listeners are bound to 0.0.0.0, and the public IP) but at the ports of
  // its relay sockets; -allow-peers and -deny-peers adjust the ranges.
  std::vector<common::Addr> listening{udp->front()->LocalAddr()};
  if (tcpListener) listening.push_back(tcpListener->LocalAddr());
  if (tlsListener) listening.push_back(tlsListener->LocalAddr());
  std::vector<common::IP> ownIPs = HostIPs();
  if (relayIP.valid()) ownIPs.push_back(relayIP);

  turn::ServerConfig config;
  config.PeerPolicy = NewPeerPolicy(*peerRanges, listening, ownIPs);
  config.UserQuota = static_cast<uint64_t>(*userQuota);
  config.TotalQuota = static_cast<uint64_t>(*totalQuota);
  for (auto& conn : *udp) {
    config.PacketConnConfigs.push_back(turn::PacketConnConfig{std::make_shared<stunLogger>(conn, output), newGenerator()});
  }
  if (tcpListener) config.ListenerConfigs.push_back(turn::ListenerConfig{tcpListener, newGenerator()});
  if (tlsListener) {
    config.ListenerConfigs.push_back(turn::ListenerConfig{tlsListener, newGenerator(), metrics::Stream::kTLS});
  }
  auto logs = logging::DefaultLoggerFactory::FromEnvironment([](const char* name) { return std::getenv(name); });
  logs->Writer = output;
  config.LoggerFactory = logs;
  if (auto log = logs->NewLogger("turn"); log->Enabled(logging::LogLevel::kInfo)) {
    auto buffers = udp->front()->SocketBuffers();
    log->Infof("serving UDP port {} on {} threads; socket buffers: {} bytes asked, {} granted (receive, as the "
               "kernel counts it)",
               udp->front()->LocalAddr().port, udp->size(), *socketBuffer, buffers ? buffers->first : 0);
    if (*coalesceUs > 0) log->Infof("coalescing wake-ups: rounds at most {} us apart under a steady stream", *coalesceUs);
  }
  config.Realm = *realm;
  config.MaxTCPConnections = static_cast<size_t>(*maxTCP);
  config.MaxTCPConnectionsPerIP = static_cast<size_t>(*maxTCPPerIP);
  config.AuthHandler = [userTable](std::string_view username, std::string_view /*realm*/,
                                   const common::Addr& /*src*/) { return userTable->Key(username); };
  if (secrets) config.AuthKeysHandler = turn::server::NewSharedSecretAuthKeysHandler(secrets, *realm);
  config.Metrics = counts;

  auto server = turn::NewServer(std::move(config));
  if (!server) Abort(server.error().Text());

  const Reloadable reloadable{
      .users = *users,
      .usersFile = *usersFile,
      .realm = *realm,
      .userTable = userTable,
      .secretFile = *secretFile,
      .secrets = secrets,
      .tls = tls,
  };
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    Reload(reloadable);
  }

  if (metricsServer) metricsServer->Close();
  if (common::Error err = (*server)->Close()) Abort(err.Text());
  // The read loops and allocations are not waited for; the server stays
  // alive under them while the process exits. The io threads are stopped
  // here, before exit handlers run: libraries that keep per-thread state
  // (OpenSSL's error queue) release it at thread exit only while their own
  // exit handlers have not yet torn down their thread keys.
  retired = new std::shared_ptr<turn::Server>(std::move(*server));
  retiredMetrics = new std::unique_ptr<metrics::HTTPServer>(std::move(metricsServer));
  common::StopRuntime();
  // The output thread is not joined: it may be stuck in a write to a pipe
  // nobody reads, and exit does not wait for it. Lines still queued get a
  // bounded chance to go out first.
  (void)output->Flush(kExitFlush);
  return 0;
}

}  // namespace

}  // namespace app

int main(int argc, char** argv) {
  // Block the shutdown and reload signals before any thread starts, so every
  // thread inherits the mask and the signals wait for sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Started with them ignored (a background job of a script, nohup), they
  // would be discarded instead of queued on some systems.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  // A closed standard output must not kill the relay: the trace line is lost.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return app::Run(argc > 0 ? argv[0] : "turn-server", args, signals);
}
