// turn-server: a TURN relay on one UDP port that prints every STUN message
// passing through its listening socket.
//
//   turn-server -public-ip 192.0.2.10 -users-file /etc/turn/users [-port 3478] [-realm ...]
//   turn-server -public-ip 192.0.2.10 -users alice=secret,bob=hunter2
#include "common/ip.h"
#include "common/runtime.h"
#include "flags.h"
#include "logging/default_logger.h"
#include "logging/line_logger.h"
#include "logging/writer.h"
#include "net/host_tcp.h"
#include "stun_logger.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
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

// How long an orderly exit waits for queued output to reach standard output
// (never longer, even when nobody reads it).
constexpr auto kExitFlush = std::chrono::milliseconds(300);

// The closed server, deliberately never destroyed (see Run).
std::shared_ptr<turn::Server>* retired = nullptr;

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

int Run(const std::string& program, const std::vector<std::string>& args, const sigset_t& signals) {
  FlagSet flags(program);
  std::string* publicIP = flags.String("public-ip", "", "IP Address that TURN can be contacted by.");
  int64_t* port = flags.Int("port", 3478, "Listening port.");
  std::string* users = flags.String("users", "", "List of username and password (e.g. \"user=pass,user=pass\")");
  std::string* usersFile =
      flags.String("users-file", "", "Read users from a file, one name=password per line; # starts a comment.");
  std::string* realm = flags.String("realm", kDefaultRealm, fmt::format("Realm (defaults to \"{}\")", kDefaultRealm));
  bool* tcp = flags.Bool("tcp", false, "Also accept TURN over TCP on the listening port.");

  if (common::Error err = flags.Parse(args)) {
    std::string out = err == errHelp ? "" : err.Text() + "\n";
    out += flags.Usage();
    (void)logging::WriteAll(STDERR_FILENO, out);
    return 2;
  }

  if (publicIP->empty()) Fatal("'public-ip' is required");
  if (users->empty() && usersFile->empty()) Fatal("'users' is required");

  // Checked before any socket is opened: a bad entry or an unreadable file
  // ends the program with status 2 and a message that names the entry or the
  // file, never a password.
  auto loaded = LoadUsers(*users, *usersFile, *realm);
  if (!loaded) {
    (void)StdLog().Output(loaded.error().Text());
    std::exit(2);
  }
  // Read by the key lookup from the read loops; swappable while they run.
  auto userTable = std::make_shared<UserTable>(std::move(*loaded));

  // The host network, for the listening socket and the relay sockets alike.
  auto network = vnet::NewNet();
  auto udp = network->ListenPacket("udp4", fmt::format("0.0.0.0:{}", *port));
  if (!udp) Abort(fmt::format("Failed to create TURN server listener: {}", udp.error().Text()));
  std::shared_ptr<net::HostTCPListener> tcpListener;
  if (*tcp) {
    auto l = net::ListenTCP("tcp4", fmt::format("0.0.0.0:{}", *port));
    if (!l) Abort(fmt::format("Failed to create TURN server listener: {}", l.error().Text()));
    tcpListener = std::move(*l);
  }

  // Trace and log lines share one bounded queue to standard output, so a
  // reader that stops reading costs lines, never service.
  std::shared_ptr<logging::QueuedWriter> output = TraceOutput();
  auto conn = std::make_shared<stunLogger>(std::move(*udp), output);

  auto generator = std::make_shared<turn::RelayAddressGeneratorStatic>();
  // A text that is not an IP leaves the address absent; NewServer rejects it.
  generator->RelayAddress = common::IP::Parse(*publicIP).value_or(common::IP());
  generator->Address = "0.0.0.0";
  generator->Net = network;

  turn::ServerConfig config;
  config.PacketConnConfigs.push_back(turn::PacketConnConfig{conn, generator});
  if (tcpListener) {
    auto tcpGenerator = std::make_shared<turn::RelayAddressGeneratorStatic>();
    tcpGenerator->RelayAddress = generator->RelayAddress;
    tcpGenerator->Address = "0.0.0.0";
    tcpGenerator->Net = network;
    config.ListenerConfigs.push_back(turn::ListenerConfig{tcpListener, tcpGenerator});
  }
  auto logs = logging::DefaultLoggerFactory::FromEnvironment([](const char* name) { return std::getenv(name); });
  logs->Writer = output;
  config.LoggerFactory = logs;
  config.Realm = *realm;
  config.AuthHandler = [userTable](std::string_view username, std::string_view /*realm*/,
                                   const common::Addr& /*src*/) { return userTable->Key(username); };

  auto server = turn::NewServer(std::move(config));
  if (!server) Abort(server.error().Text());

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }

  if (common::Error err = (*server)->Close()) Abort(err.Text());
  // The read loops and allocations are not waited for; the server stays
  // alive under them while the process exits. The io threads are stopped
  // here, before exit handlers run: libraries that keep per-thread state
  // (OpenSSL's error queue) release it at thread exit only while their own
  // exit handlers have not yet torn down their thread keys.
  retired = new std::shared_ptr<turn::Server>(std::move(*server));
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
  // Block the shutdown signals before any thread starts, so every thread
  // inherits the mask and the signals wait for sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Started with them ignored (a background job of a script), they would
  // be discarded instead of queued on some systems.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A closed standard output must not kill the relay: the trace line is lost.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return app::Run(argc > 0 ? argv[0] : "turn-server", args, signals);
}
