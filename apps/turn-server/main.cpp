// turn-server: a TURN relay on one UDP port that prints every STUN message
// passing through its listening socket.
//
//   turn-server -public-ip 192.0.2.10 -users-file /etc/turn/users [-port 3478] [-realm ...]
//   turn-server -public-ip 192.0.2.10 -users alice=secret,bob=hunter2 [-metrics-addr 127.0.0.1:9641]
//   turn-server -public-ip 192.0.2.10 -auth-secret-file /etc/turn/secret
//       -tls-port 5349 -tls-cert fullchain.pem -tls-key privkey.pem -relay-ports 49152-65535
//   turn-server -public-ip 127.0.0.1 -users demo=demopass -allow-peers 127.0.0.0/8
//   turn-server -public-ip 192.0.2.10 -public-ip6 2001:db8::10 -users-file /etc/turn/users   (dual-stack)
//   turn-server -config /etc/turn-server/turn-server.conf [-check-config]
//
// SIGHUP reads the config file, the users file, the secret file and the TLS
// certificate and key again; SIGUSR1 drains (new allocations are refused, the
// server exits when the last one ends or at -drain-timeout); SIGINT and
// SIGTERM stop the server at once.
//
// main reads top-down: parse and check every setting (settings.h; a refusal
// ends the program before any socket is opened), start (sockets, output,
// metrics, server), serve until a stop signal (reloading on SIGHUP, reload.h),
// stop.
#include "common/runtime.h"
#include "logging/default_logger.h"
#include "logging/escape.h"
#include "logging/writer.h"
#include "metrics/http_server.h"
#include "metrics/metrics.h"
#include "net/host_tcp.h"
#include "net/host_tls.h"
#include "net/host_udp_conn.h"
#include "peer_policy_flags.h"
#include "reload.h"
#include "revision.h"
#include "service_notify.h"
#include "settings.h"
#include "std_log.h"
#include "stun_logger.h"
#include "turn/relay_address_generator_port_range.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "users.h"
#include "vnet/net.h"

#ifdef TURN_HAVE_XDP
#include "turn/xdp/channel_fast_path.h"
#include "turn/xdp/channel_offload.h"
#endif

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

namespace {

// How long an orderly exit waits for queued output to reach standard output
// (never longer, even when nobody reads it).
constexpr auto kExitFlush = std::chrono::milliseconds(300);

// --- Parse ------------------------------------------------------------------

void PrintRefusal(const Refusal& refusal) {
  if (refusal.logLine) {
    (void)StdLog().Output(refusal.message);
  } else {
    (void)logging::WriteAll(STDERR_FILENO, refusal.message);
  }
}

// --- Start ------------------------------------------------------------------

// Logs the message, repeats it on standard error and ends the process with
// status 2 without running exit handlers: server tasks may be running.
[[noreturn]] void Abort(const std::string& message) {
  (void)StdLog().Output(message);
  (void)logging::WriteAll(STDERR_FILENO, fmt::format("{}\n", message));
  std::_Exit(2);
}

// The listening sockets of one address family. The UDP port gets one socket
// per io thread: the kernel hands each client's datagrams to one of them, and
// that thread reads, handles and answers them and owns the client's
// allocation and relay socket.
struct FamilyListeners {
  std::vector<std::shared_ptr<net::HostUDPConn>> udp;  // empty: the family is off
  std::shared_ptr<net::HostTCPListener> tcp;  // null: no -tcp
  std::shared_ptr<net::HostTLSListener> tls;  // null: no -tls-port
};

// IPv4 on 0.0.0.0 with -public-ip, IPv6 on [::] (IPv6 only) with
// -public-ip6, on the same ports.
struct Listeners {
  FamilyListeners v4, v6;

  // The UDP sockets of both families, IPv4 first.
  std::vector<std::shared_ptr<net::HostUDPConn>> UDP() const {
    std::vector<std::shared_ptr<net::HostUDPConn>> all = v4.udp;
    all.insert(all.end(), v6.udp.begin(), v6.udp.end());
    return all;
  }
  // One UDP socket: the first IPv4 one, or IPv6 on an IPv6-only server.
  const net::HostUDPConn& FirstUDP() const { return v4.udp.empty() ? *v6.udp.front() : *v4.udp.front(); }
};

// The ports to listen on (0: the system chooses).
struct ListenPorts {
  uint16_t udp = 0, tcp = 0, tls = 0;
};

// Listens on `host` (an unspecified address, "0.0.0.0" or "[::]") on the
// ports given; "udp4"/"tcp4" or "udp6"/"tcp6" as `v6` says.
FamilyListeners ListenFamily(const Settings& s, bool v6, std::string_view host, ListenPorts ports) {
  FamilyListeners l;
  auto udp = net::ListenUDPPerThread(v6 ? "udp6" : "udp4", fmt::format("{}:{}", host, ports.udp),
                                     net::UDPOptions{.SocketBuffer = s.socketBuffer});
  if (!udp) Abort(fmt::format("Failed to create TURN server listener: {}", udp.error().Text()));
  l.udp = std::move(*udp);
  if (s.tcp) {
    auto tcp = net::ListenTCP(v6 ? "tcp6" : "tcp4", fmt::format("{}:{}", host, ports.tcp));
    if (!tcp) Abort(fmt::format("Failed to create TURN server listener: {}", tcp.error().Text()));
    l.tcp = std::move(*tcp);
  }
  if (s.tls) {
    // Only TLS on this port: a client that does not complete a handshake
    // within net::kTLSHandshakeTimeout is dropped, and nothing is served in
    // the clear.
    auto tls = net::ListenTLS(v6 ? "tcp6" : "tcp4", fmt::format("{}:{}", host, ports.tls), s.tls);
    if (!tls) Abort(fmt::format("Failed to create TURN server listener: {}", tls.error().Text()));
    l.tls = std::move(*tls);
  }
  return l;
}

Listeners Listen(const Settings& s) {
  Listeners l;
  ListenPorts ports{.udp = s.port, .tcp = s.port, .tls = s.tlsPort};
  if (s.publicIP.valid()) {
    l.v4 = ListenFamily(s, false, "0.0.0.0", ports);
    // With port 0 the system chose them; IPv6 takes the same ones.
    ports.udp = l.v4.udp.front()->LocalAddr().port;
    if (l.v4.tcp) ports.tcp = l.v4.tcp->LocalAddr().port;
  }
  if (s.publicIP6.valid()) l.v6 = ListenFamily(s, true, "[::]", ports);
  return l;
}

// Metrics cost nothing unless asked for: without an address the server gets
// no Metrics object and counts nothing.
std::shared_ptr<metrics::Metrics> NewMetrics(const Settings& s, const std::shared_ptr<logging::QueuedWriter>& output) {
  if (s.metricsAddr.empty()) return nullptr;
  return std::make_shared<metrics::Metrics>(metrics::Options{
      .version = TURN_VERSION,
      .revision = TURN_REVISION,
      .traceLinesDropped = [output] { return output->Dropped(); },
  });
}

// The responder for scrapes and probes, once the server runs: /readyz is
// ready while the server takes new allocations.
std::unique_ptr<metrics::HTTPServer> ServeMetrics(const Settings& s, std::shared_ptr<const metrics::Metrics> counts,
                                                  std::shared_ptr<const turn::Server> server) {
  if (!counts) return nullptr;
  metrics::HTTPOptions options;
  options.readiness = [server = std::move(server)]() -> metrics::Readiness {
    if (server->Draining()) return {.ready = false, .reason = "draining"};
    if (server->TotalQuotaReached()) return {.ready = false, .reason = "total allocation quota reached"};
    return {};
  };
  auto http = metrics::HTTPServer::Listen(s.metricsAddr, std::move(counts), std::move(options));
  if (!http) Abort(fmt::format("Failed to serve metrics: {}", http.error().Text()));
  return std::move(*http);
}

// The relay address generator of every socket and listener, over the host
// network: one, so that each io thread has one allocation manager for all
// transports.
std::shared_ptr<turn::RelayAddressGeneratorStatic> NewGenerator(const Settings& s,
                                                                 const std::shared_ptr<vnet::Net>& network) {
  std::shared_ptr<turn::RelayAddressGeneratorStatic> g;
  if (s.relayPorts) {
    auto ranged = std::make_shared<turn::RelayAddressGeneratorPortRange>();
    ranged->MinPort = s.relayPorts->min;
    ranged->MaxPort = s.relayPorts->max;
    g = std::move(ranged);
  } else {
    g = std::make_shared<turn::RelayAddressGeneratorStatic>();
  }
  g->RelayAddress = s.publicIP;
  g->Address = "0.0.0.0";
  g->RelayAddress6 = s.publicIP6;
  g->Address6 = "[::]";
  g->Net = network;
  return g;
}

// Relaying is refused into the host's own and private networks, and back to
// the server's own addresses (those of every interface of both families, as
// the listeners are bound to 0.0.0.0 and [::], and the public IPs) but at the
// ports of its relay sockets; -allow-peers and -deny-peers adjust the ranges.
std::shared_ptr<const turn::allocation::PeerPolicy> PolicyFor(const Settings& s, const Listeners& l) {
  std::vector<common::Addr> listening;
  for (const FamilyListeners* f : {&l.v4, &l.v6}) {
    if (!f->udp.empty()) listening.push_back(f->udp.front()->LocalAddr());
    if (f->tcp) listening.push_back(f->tcp->LocalAddr());
    if (f->tls) listening.push_back(f->tls->LocalAddr());
  }
  std::vector<common::IP> ownIPs = HostIPs();
  for (const common::IP& ip : {s.publicIP, s.publicIP6}) {
    if (ip.valid()) ownIPs.push_back(ip);
  }
  return NewPeerPolicy(s.peerRanges, listening, ownIPs);
}

// The XDP fast path (-xdp-interfaces), loaded and attached before the
// server starts so that every channel bound from then on can use it.
struct FastPath {
  std::shared_ptr<turn::allocation::ChannelOffload> offload;  // null: off
  std::string summary;  // the start-up summary's line; empty: off
  std::function<void()> close;  // detaches the program and clears its maps
};

// Whatever the kernel refuses, the server relays in user space: one line on
// standard error says why, and nothing else changes.
FastPath StartFastPath(const Settings& s, metrics::Metrics* counts) {
  FastPath out;
  if (s.xdpInterfaces.empty()) return out;
  auto off = [](const std::string& why) {
    (void)StdLog().Output(fmt::format("XDP fast path off, relaying in user space: {}", why));
  };
#ifdef TURN_HAVE_XDP
  std::string names;
  for (const auto& name : s.xdpInterfaces) names += (names.empty() ? "" : ",") + name;
  // The listening and relay sockets are bound to 0.0.0.0: what the kernel
  // writes as their source toward the client and the peer is the address of
  // the outgoing interface. The program writes -public-ip, so it must be
  // that address: behind a 1:1 NAT it is not, and nothing is offloaded.
  const std::vector<common::IP> local = turn::xdp::InterfaceIPv4Addresses(s.xdpInterfaces);
  if (!s.publicIP.valid() || std::find(local.begin(), local.end(), s.publicIP) == local.end()) {
    off(fmt::format("-public-ip {} is not an address of {}, so the program cannot know the server's address on "
                    "the wire",
                    s.publicIP.valid() ? s.publicIP.String() : std::string("(none)"), names));
    return out;
  }
  auto opened = turn::xdp::ChannelFastPath::Open(turn::xdp::FastPathOptions{.Interfaces = s.xdpInterfaces});
  if (!opened) {
    off(opened.error().Text());
    return out;
  }
  std::shared_ptr<turn::xdp::ChannelFastPath> fastPath = std::move(*opened);
  std::string attached;
  for (const auto& i : fastPath->Interfaces()) {
    attached += fmt::format("{}{} ({} mode{})", attached.empty() ? "" : ", ", i.Name,
                            i.Native ? "native" : "generic", i.Forwarding ? "" : ", IPv4 forwarding off: relays nothing");
  }
  out.summary = fmt::format("XDP fast path: on {}; bound UDP/IPv4 channels relayed in the kernel as {}", attached,
                            s.publicIP);
  out.offload = std::make_shared<turn::xdp::FastPathOffload>(fastPath, s.publicIP);
  out.close = [fastPath] { fastPath->Close(); };
  if (counts) counts->SetFastPathActive(true);
#else
  (void)counts;
  off("this build has no XDP support (built without TURN_XDP)");
#endif
  return out;
}

void LogStart(const Settings& s, const Listeners& l, logging::LoggerFactory& logs) {
  auto log = logs.NewLogger("turn");
  if (!log->Enabled(logging::LogLevel::kInfo)) return;
  const net::HostUDPConn& first = l.FirstUDP();
  auto buffers = first.SocketBuffers();
  log->Infof("serving UDP port {} on {} threads; socket buffers: {} bytes asked, {} granted (receive, as the "
             "kernel counts it)",
             first.LocalAddr().port, std::max(l.v4.udp.size(), l.v6.udp.size()), s.socketBuffer,
             buffers ? buffers->first : 0);
  if (s.coalesce.count() > 0) {
    log->Infof("coalescing wake-ups: rounds at most {} us apart under a steady stream", s.coalesce.count());
  }
}

std::string JoinPrefixes(std::span<const common::IPPrefix> prefixes) {
  if (prefixes.empty()) return "none";
  std::string out;
  for (const auto& p : prefixes) out += (out.empty() ? "" : ",") + p.String();
  return out;
}

// What an operator checks first, on standard error at any log level: where
// the relay listens, what it tells clients, whom it lets in, where it relays
// to and where its metrics are.
void PrintSummary(const Settings& s, const Listeners& l, const metrics::HTTPServer* metricsResponder,
                  const FastPath& fastPath) {
  auto say = [](const std::string& line) { (void)StdLog().Output(line); };
  if (!s.configFile.empty()) say(fmt::format("settings from config file {}", logging::Quoted(s.configFile)));
  for (const FamilyListeners* f : {&l.v4, &l.v6}) {
    if (f->udp.empty()) continue;
    say(fmt::format("listening: UDP {} ({} sockets, one per thread)", f->udp.front()->LocalAddr().String(),
                    f->udp.size()));
    if (f->tcp) say(fmt::format("listening: TCP {}", f->tcp->LocalAddr().String()));
    if (f->tls) say(fmt::format("listening: TLS {}", f->tls->LocalAddr().String()));
  }
  const std::string relayPorts = s.relayPorts ? fmt::format("{}-{}", s.relayPorts->min, s.relayPorts->max)
                                              : std::string("any the system gives");
  if (s.publicIP.valid()) say(fmt::format("relay address {} (IPv4), relay ports {}", s.publicIP, relayPorts));
  if (s.publicIP6.valid()) say(fmt::format("relay address {} (IPv6), relay ports {}", s.publicIP6, relayPorts));
  say(fmt::format("loaded {} static users and {} shared secrets; realm {}", s.initialUsers.size(),
                  s.secrets ? s.secrets->SecretCount() : 0, logging::Quoted(s.realm)));
  auto limit = [](uint64_t n) { return n == 0 ? std::string("no limit") : std::to_string(n); };
  say(fmt::format("peer policy: default deny list, allowed {}, denied also {}, own listening addresses denied; "
                  "allocations per user {}, in all {}; relayed bytes per allocation and way {}",
                  JoinPrefixes(s.peerRanges.allow), JoinPrefixes(s.peerRanges.deny), limit(s.userQuota),
                  limit(s.totalQuota),
                  s.maxBytesPerSecond == 0 ? std::string("no limit")
                                           : fmt::format("{} a second", s.maxBytesPerSecond)));
  auto joinAddrs = [](const std::vector<common::Addr>& addrs) {
    std::string out;
    for (const common::Addr& a : addrs) out += (out.empty() ? "" : ",") + a.String();
    return out.empty() ? std::string("none") : out;
  };
  if (!s.alternateServers.empty() || !s.tlsAlternateServers.empty()) {
    say(fmt::format("alternate servers for a full or draining server: {}; over TLS: {}",
                    joinAddrs(s.alternateServers), joinAddrs(s.tlsAlternateServers)));
  }
  // The bound address: with port 0 the system chose the port.
  say(metricsResponder == nullptr ? std::string("metrics: off")
                                  : fmt::format("metrics: http://{}/metrics", metricsResponder->LocalAddr().String()));
  if (!fastPath.summary.empty()) say(fastPath.summary);
  if (!s.trace) say("trace lines: off (-trace=false)");
}

// What runs between start and stop.
struct Running {
  std::shared_ptr<logging::QueuedWriter> output;
  std::unique_ptr<metrics::HTTPServer> metricsResponder;
  std::shared_ptr<turn::Server> server;
  Reloadable reloadable;
  FastPath fastPath;
};

// Opens the sockets and the output, starts the server, then the metrics
// responder (its /readyz asks the server); any failure aborts.
Running Start(const Settings& s, std::vector<std::string> args) {
  if (common::Error err = common::ConfigureRuntime(common::RuntimeConfig{.Threads = s.threads,
                                                                         .Coalesce = s.coalesce})) {
    Abort(err.Text());
  }
  const Listeners listeners = Listen(s);
  Running run;
  // Trace and log lines share one bounded queue to standard output, so a
  // reader that stops reading costs lines, never service.
  run.output = TraceOutput();
  const std::shared_ptr<metrics::Metrics> counts = NewMetrics(s, run.output);

  run.reloadable = Reloadable{
      .users = s.users,
      .usersFile = s.usersFile,
      .realm = s.realm,
      .userTable = std::make_shared<UserTable>(s.initialUsers),
      .secretFile = s.secretFile,
      .secrets = s.secrets ? std::make_shared<SecretsSnapshot>(s.secrets) : nullptr,
      .tls = s.tls,
      .metrics = counts,
      .configFile = s.configFile,
      .args = std::move(args),
      .values = s.values,
  };
  ReportCertificateExpiry(run.reloadable);
  const auto generator = NewGenerator(s, vnet::NewNet());
  turn::ServerConfig config;
  config.PeerPolicy = PolicyFor(s, listeners);
  config.UserQuota = s.userQuota;
  config.TotalQuota = s.totalQuota;
  config.MaxBytesPerSecond = s.maxBytesPerSecond;
  run.fastPath = StartFastPath(s, counts.get());
  config.ChannelOffload = run.fastPath.offload;
  config.MaxAllocationLifetime = s.maxLifetime;
  config.AlternateServers = s.alternateServers;
  config.TLSAlternateServers = s.tlsAlternateServers;
  for (auto& conn : listeners.UDP()) {
    std::shared_ptr<common::PacketConn> served = conn;
    if (s.trace) served = std::make_shared<stunLogger>(conn, run.output);
    config.PacketConnConfigs.push_back(turn::PacketConnConfig{std::move(served), generator});
  }
  for (const FamilyListeners* f : {&listeners.v4, &listeners.v6}) {
    if (f->tcp) config.ListenerConfigs.push_back(turn::ListenerConfig{f->tcp, generator});
    if (f->tls) config.ListenerConfigs.push_back(turn::ListenerConfig{f->tls, generator, metrics::Stream::kTLS});
  }
  auto logs = logging::DefaultLoggerFactory::FromEnvironment([](const char* name) { return std::getenv(name); });
  logs->Writer = run.output;
  config.LoggerFactory = logs;
  LogStart(s, listeners, *logs);
  config.Realm = s.realm;
  config.MaxTCPConnections = s.maxTCPConnections;
  config.MaxTCPConnectionsPerIP = s.maxTCPConnectionsPerIP;
  config.AuthHandler = [users = run.reloadable.userTable](std::string_view username, std::string_view /*realm*/,
                                                          const common::Addr& /*src*/) { return users->Key(username); };
  if (run.reloadable.secrets) config.AuthKeysHandler = NewSecretKeysHandler(run.reloadable.secrets, s.realm);
  config.Metrics = counts;

  auto server = turn::NewServer(std::move(config));
  if (!server) Abort(server.error().Text());
  run.server = std::move(*server);
  run.metricsResponder = ServeMetrics(s, counts, run.server);
  PrintSummary(s, listeners, run.metricsResponder.get(), run.fastPath);
  return run;
}

// --- Serve and stop -----------------------------------------------------------

// How often a drain looks whether the last allocation has ended.
constexpr auto kDrainPoll = std::chrono::seconds(1);

// Until SIGINT or SIGTERM, or the end of a drain; returns why it stopped
// ("on SIGTERM", ...). SIGHUP reloads; SIGUSR1 starts a drain.
std::string Serve(const sigset_t& signals, Reloadable& reloadable, turn::Server& server,
                  std::chrono::seconds drainTimeout) {
  std::optional<std::chrono::steady_clock::time_point> drainStart;
  for (;;) {
    int sig = 0;
    if (!drainStart) {
      if (sigwait(&signals, &sig) != 0) continue;
    } else {
      const timespec poll{.tv_sec = kDrainPoll.count(), .tv_nsec = 0};
      sig = sigtimedwait(&signals, nullptr, &poll);
      if (sig < 0) {  // the poll's time passed (or EINTR)
        const uint64_t open = server.AllocationCount();
        if (open == 0) {
          (void)StdLog().Output("drain complete: no allocation left");
          return "after the drain";
        }
        if (drainTimeout.count() > 0 && std::chrono::steady_clock::now() - *drainStart >= drainTimeout) {
          (void)StdLog().Output(
              fmt::format("drain timeout ({}s) reached with {} allocations open; closing them", drainTimeout.count(),
                          open));
          return "at the drain timeout";
        }
        continue;
      }
    }
    if (sig == SIGHUP) {
      NotifyReloading();
      Reload(reloadable);
      NotifyReady();
      continue;
    }
    if (sig == SIGUSR1) {
      if (drainStart) continue;
      drainStart = std::chrono::steady_clock::now();
      server.Drain();
      (void)StdLog().Output(fmt::format(
          "draining on SIGUSR1: new allocations are refused; {} allocations open; {}", server.AllocationCount(),
          drainTimeout.count() > 0 ? fmt::format("exiting when they end, at most {}s from now", drainTimeout.count())
                                   : std::string("exiting when they end")));
      continue;
    }
    return sig == SIGINT ? "on SIGINT" : "on SIGTERM";
  }
}

// The closed server and metrics responder, deliberately never destroyed (see Stop).
std::shared_ptr<turn::Server>* retired = nullptr;
std::unique_ptr<metrics::HTTPServer>* retiredMetrics = nullptr;

void Stop(Running& run, std::string_view why) {
  (void)StdLog().Output(fmt::format("stopping {} with {} allocations open", why, run.server->AllocationCount()));
  if (run.metricsResponder) run.metricsResponder->Close();
  if (common::Error err = run.server->Close()) Abort(err.Text());
  // The allocations have taken their channels back; the maps are cleared and
  // the program detached (the kernel would detach it with the process too).
  if (run.fastPath.close) run.fastPath.close();
  // The read loops and allocations are not waited for; the server stays
  // alive under them while the process exits. The io threads are stopped
  // here, before exit handlers run: libraries that keep per-thread state
  // (OpenSSL's error queue) release it at thread exit only while their own
  // exit handlers have not yet torn down their thread keys.
  retired = new std::shared_ptr<turn::Server>(std::move(run.server));
  retiredMetrics = new std::unique_ptr<metrics::HTTPServer>(std::move(run.metricsResponder));
  common::StopRuntime();
  // The output thread is not joined: it may be stuck in a write to a pipe
  // nobody reads, and exit does not wait for it. Lines still queued get a
  // bounded chance to go out first.
  (void)run.output->Flush(kExitFlush);
}

// Blocks the shutdown and reload signals before any thread starts, so every
// thread inherits the mask and the signals wait for sigwait.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Started with them ignored (a background job of a script, nohup), they
  // would be discarded instead of queued on some systems.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  // A closed standard output must not kill the relay: the trace line is lost.
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

}  // namespace

}  // namespace app

int main(int argc, char** argv) {
  const sigset_t signals = app::BlockSignals();
  auto settings = app::ParseSettings(argc, argv);
  if (!settings) {
    app::PrintRefusal(settings.error());
    return settings.error().status;
  }
  if (settings->mode == app::Mode::kVersion) {
    (void)logging::WriteAll(STDOUT_FILENO, fmt::format("turn-server {} (revision {})\n", TURN_VERSION, TURN_REVISION));
    return 0;
  }
  for (const auto& warning : settings->warnings) (void)app::StdLog().Output(warning);
  if (settings->mode == app::Mode::kCheck) {
    (void)app::StdLog().Output("check-config: every setting and file is valid");
    return 0;
  }
  app::Running run = app::Start(*settings, std::vector<std::string>(argv, argv + argc));
  app::NotifyReady();
  const std::string why = app::Serve(signals, run.reloadable, *run.server, settings->drainTimeout);
  app::NotifyStopping();
  app::Stop(run, why);
  return 0;
}
