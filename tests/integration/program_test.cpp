// The turn-server program as a black box: command line, exit statuses, the
// STUN trace on standard output, the user table and shutdown on signals.
#include "integration/process.h"
#include "stun/stun.h"
#include "support/test_certs.h"
#include "turn/proto/attributes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
const std::string kLogStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

using testsupport::LoopbackUdpSocket;

std::optional<stun::Message> Decode(const std::vector<uint8_t>& b) {
  stun::Message m;
  if (m.Write(b)) return std::nullopt;
  return m;
}

// --- Command line -----------------------------------------------------------

TEST(ProgramFlags, RequiredFlagsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "'public-ip' is required"},  // both missing: only the first is reported
      {{"-users", "a=b"}, "'public-ip' is required"},
      {{"-public-ip", "127.0.0.1"}, "'users' is required"},
      {{"--public-ip=127.0.0.1", "-users="}, "'users' is required"},
      {{"-public-ip", "127.0.0.1", "-users=", "-users-file="}, "'users' is required"},
      {{"-public-ip", "127.0.0.1", "--"}, "'users' is required"},
  };
  for (const auto& c : cases) {
    RunResult r = RunToEnd(kBinary, c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kLogStamp + c.message + "\n"))) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Help prints the usage listing; a flag that cannot be parsed is refused like
// any other setting, in one line.
TEST(ProgramFlags, HelpPrintsUsageBadFlagsExitTwo) {
  const std::vector<std::string> usage_blocks = {
      "  -metrics-addr string\n    \tServe Prometheus metrics (/metrics) and the health probes (/healthz, /readyz) over HTTP on this address; empty: off.\n",
      "  -port int\n    \tListening port. (default 3478)\n",
      "  -public-ip string\n    \tIP Address that TURN can be contacted by.\n",
      "  -realm string\n    \tRealm (defaults to \"turn.example.org\") (default \"turn.example.org\")\n",
      "  -users string\n    \tList of username and password (e.g. \"user=pass,user=pass\")\n",
      "  -users-file string\n    \tRead users from a file, one name=password per line; # starts a comment.\n",
      "  -max-tcp-connections int\n    \tMost concurrent TURN-over-TCP connections; 0 means no limit. (default 1024)\n",
      "  -coalesce-us duration\n",
      "  -trace\n",
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-public-ip", "127.0.0.1", "-help"}}) {
    RunResult r = RunToEnd(kBinary, args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    const std::string expected_start = "Usage of " + kBinary + ":\n";
    EXPECT_EQ(r.err.substr(0, expected_start.size()), expected_start) << r.err;
    for (const auto& block : usage_blocks) EXPECT_NE(r.err.find(block), std::string::npos) << block;
    EXPECT_EQ(r.out, "");
  }

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    RunResult r = RunToEnd(kBinary, c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kLogStamp + "[^\n]*\n"))) << "not one log line: " << r.err;
    EXPECT_NE(r.err.find(c.error + " (-help lists the flags)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramFlags, VersionPrintsVersionAndRevision) {
  RunResult r = RunToEnd(kBinary, {"-version"});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(turn-server \d+\.\d+\.\d+ \(revision ([0-9a-f]+(-dirty)?|unknown)\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

// The port value takes Go's integer syntax: decimal, 0x, 0o or leading 0,
// 0b, underscores between digits, an explicit sign.
TEST(ProgramFlags, PortIntegerSyntax) {
  const std::vector<std::function<std::string(uint16_t)>> forms = {
      [](uint16_t p) { return fmt::format("0x{:x}", p); },
      [](uint16_t p) { return fmt::format("0X{:X}", p); },
      [](uint16_t p) { return fmt::format("0o{:o}", p); },
      [](uint16_t p) { return fmt::format("0{:o}", p); },
      [](uint16_t p) { return fmt::format("0b{:b}", p); },
      [](uint16_t p) { return fmt::format("+{}", p); },
      [](uint16_t p) { return fmt::format("0x_{:x}", p); },
  };
  for (size_t i = 0; i < forms.size(); ++i) {
    RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b"}, {}, forms[i]);
    EXPECT_NE(s.process, nullptr) << "form " << i;
  }
}

// In range, any thread count serves the port, and a realm of 127
// characters (of two bytes each) is served.
TEST(ProgramFlags, ThreadsSocketBufferAndRealmInRangeServe) {
  for (const char* threads : {"1", "3"}) {
    RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-threads", threads,
                                            "-socket-buffer", "0"});
    EXPECT_NE(s.process, nullptr) << "-threads " << threads;
  }
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += "\u00e9";
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-realm", longest});
  EXPECT_NE(s.process, nullptr) << "a realm of 127 characters";
}

TEST(ProgramFlags, TakenPortAborts) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = std::to_string(ntohs(a.sin_port));

  RunResult r = RunToEnd(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-port", taken});
  ::close(fd);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 2);
  // The log line, then the message once more.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex(kLogStamp + "(Failed to create TURN server listener: .+)\n(.*)\n")))
      << r.err;
  EXPECT_EQ(m[1].str(), m[2].str());
}

// A file in the test's temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    char tmpl[] = "/tmp/program_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A UDP port on all addresses that the test holds while it lives, so that a
// program listening on it would fail. `port` is empty when binding failed.
struct HeldUDPPort {
  HeldUDPPort() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = std::to_string(ntohs(a.sin_port));
    }
  }
  ~HeldUDPPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldUDPPort(const HeldUDPPort&) = delete;
  HeldUDPPort& operator=(const HeldUDPPort&) = delete;

  int fd;
  std::string port;
};

// Every setting that can be refused is refused before anything listens: the
// program is started on a UDP port held by this test, so a refusal that came
// only after the sockets were opened would show as a listener failure. The
// refusal is one log line on standard error that names the setting (or its
// file) and never shows a password, secret or key; the status is 2.
TEST(ProgramFlags, RefusedSettingsExitTwoNamingThem) {
  const HeldUDPPort held;
  ASSERT_FALSE(held.port.empty());
  const std::string& heldPort = held.port;

  TempFile badUsers("alice=x\nhunter2\n"), takenUser("alice=hunter2\n"), noSecret("# none yet\n");
  TempFile oversized(std::string(1 << 20, '#') + "\nalice=hunter2\n");
  TempFile badConfig("# settings\nusers = alice=hunter2\ntcp = yes\n"), unknownConfig("listening-port = 3478\n");
  // A FIFO would block the start until a writer came.
  const std::string fifo = ::testing::TempDir() + "program_test_fifo_" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = ::testing::TempDir() + "program_test_missing_file";
  const auto certs = testsupport::TestCerts::Make(::testing::TempDir());

  struct Case {
    std::vector<std::string> args;  // after -public-ip 127.0.0.1 -users a=b -port <held>; the last value counts
    std::string message;            // the start of the line after the time stamp
  };
  std::vector<Case> cases = {
      // Addresses and ports, refused before the port is tried.
      {{"-public-ip", "turn.example.org"}, "invalid -public-ip \"turn.example.org\": not an IP address"},
      {{"-public-ip", "127.0.0.1:3478"}, "invalid -public-ip \"127.0.0.1:3478\": not an IP address"},
      {{"-port", "70000"}, "invalid -port 70000: not a port"},
      {{"-port", "-1"}, "invalid -port -1: not a port"},
      {{"-metrics-addr", "nonsense"}, "invalid -metrics-addr \"nonsense\": "},
      {{"-metrics-addr", ":9641"}, "invalid -metrics-addr \":9641\": no host; give the address to bind"},
      // What used to be misread in silence: an operand ended the flags.
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-allow-peers", "10.0.0.0/8", "192.168.0.0/16", "-tcp", "-user-quota", "2"},
       "unexpected argument \"192.168.0.0/16\" after -allow-peers: "},
      {{"-users", "alice=x", "bob=hunter2"}, "unexpected argument 9 after -users (not shown"},
      // The relay address told to clients is one unicast IPv4 address.
      {{"-public-ip", "0.0.0.0"}, "invalid -public-ip \"0.0.0.0\": the unspecified address"},
      {{"-public-ip", "::"}, "invalid -public-ip \"::\": the unspecified address"},
      {{"-public-ip", "224.0.0.251"}, "invalid -public-ip \"224.0.0.251\": a multicast address"},
      {{"-public-ip", "255.255.255.255"}, "invalid -public-ip \"255.255.255.255\": the broadcast address"},
      {{"-public-ip", "::1"}, "invalid -public-ip \"::1\": an IPv6 address, but the relay serves IPv4"},
      // The config file, named with its line.
      {{"-config", badConfig.path()}, badConfig.path() + ":3: tcp: invalid value \"yes\": want true or false"},
      {{"-config", unknownConfig.path()}, unknownConfig.path() + ":1: unknown setting \"listening-port\""},
      {{"-config", missing}, "cannot read config file \"" + missing + "\""},
      {{"-relay-ports", "abc"}, "invalid -relay-ports \"abc\": want MIN-MAX"},
      {{"-relay-ports", "50000"}, "invalid -relay-ports \"50000\": want MIN-MAX"},
      {{"-relay-ports", "50001-50000"}, "invalid -relay-ports \"50001-50000\": MIN is above MAX"},
      {{"-relay-ports", "0-100"}, "invalid -relay-ports \"0-100\": ports lie between 1 and 65535"},
      {{"-relay-ports", "40000-65536"}, "invalid -relay-ports \"40000-65536\": ports lie between 1 and 65535"},
      {{"-relay-ports", " 40000-50000"}, "invalid -relay-ports \" 40000-50000\": want MIN-MAX"},
      {{"-allow-peers", "10.0.0/8"}, "-allow-peers: invalid address prefix \"10.0.0/8\": not an IP address"},
      {{"-deny-peers", "192.0.2.0/24,"}, "-deny-peers: invalid address prefix \"\": empty item"},
      {{"-allow-peers", "10.1.2.3/8"}, "-allow-peers: invalid address prefix \"10.1.2.3/8\""},
      {{"-alternate-servers", "turn2.example.org:3478"},
       "invalid -alternate-servers \"turn2.example.org:3478\": not an IP address with a port"},
      {{"-tls-alternate-servers", "2001:db8::2:5349"}, "invalid -tls-alternate-servers \"2001:db8::2:5349\": not ADDR:PORT"},
      // Numbers out of range.
      {{"-user-quota", "-1"}, "invalid -user-quota -1: must be 0 (no limit) or more"},
      {{"-total-quota", "-1"}, "invalid -total-quota -1: must be 0 (no limit) or more"},
      {{"-max-tcp-connections", "-1"}, "invalid -max-tcp-connections -1: must be 0 (no limit) or more"},
      {{"-max-tcp-connections-per-ip", "-1"},
       "invalid -max-tcp-connections-per-ip -1: must be 0 (the default share) or more"},
      {{"-socket-buffer", "-1"}, "invalid -socket-buffer -1: must be from 0 (the system's default) to 1073741824"},
      {{"-socket-buffer", "1073741825"}, "invalid -socket-buffer 1073741825: must be from 0"},
      {{"-threads", "-1"}, "invalid -threads -1: must be from 0 (one per core) to 1024"},
      {{"-threads", "1025"}, "invalid -threads 1025: must be from 0 (one per core) to 1024"},
      {{"-coalesce-us", "-1"}, "invalid -coalesce-us -1: must be from 0 (off) to 10000"},
      {{"-coalesce-us", "10001"}, "invalid -coalesce-us 10001: must be from 0 (off) to 10000"},
      // Regression: an 800-byte realm was taken, and then no challenge could
      // be sent, so nobody could authenticate. Characters count, not bytes.
      {{"-realm", std::string(800, 'r')}, "invalid -realm of 800 bytes: a realm has at most 127 characters"},
      {{"-realm", std::string(128, 'r')}, "invalid -realm of 128 bytes: a realm has at most 127 characters"},
      {{"-realm", [] {
          std::string r;
          for (int i = 0; i < 128; ++i) r += "\u00e9";
          return r;
        }()},
       "invalid -realm of 256 bytes: a realm has at most 127 characters"},
      // Users, named by entry or file line.
      {{"-users", "alice=x,hunter2"}, "invalid -users entry 2: no '=' between name and password\n"},
      {{"-users", "=hunter2"}, "invalid -users entry 1: empty name\n"},
      {{"-users", "alice=hunter2 bob="}, "invalid -users entry 2 (user \"bob\"): empty password\n"},
      {{"-users-file", badUsers.path()},
       "users file \"" + badUsers.path() + "\": line 2: no '=' between name and password\n"},
      {{"-users", "alice=x", "-users-file", takenUser.path()},
       "users file \"" + takenUser.path() + "\": line 1 (user \"alice\"): name also given in -users\n"},
      {{"-users-file", "/nonexistent/users"},
       "cannot read users file \"/nonexistent/users\": No such file or directory\n"},
      {{"-users-file", fifo}, "cannot read users file \"" + fifo + "\": not a regular file\n"},
      {{"-users-file", oversized.path()},
       "cannot read users file \"" + oversized.path() + "\": larger than 1048576 bytes\n"},
      // Shared secrets.
      {{"-auth-secret-file", missing}, "failed to read auth secret file \"" + missing + "\""},
      {{"-auth-secret-file", noSecret.path()}, "auth secret file \"" + noSecret.path() + "\" holds no secret"},
      {{"-auth-secret-file", fifo}, "failed to read auth secret file \"" + fifo + "\": not a regular file"},
      {{"-auth-secret", "hunter2", "-auth-secret-file", noSecret.path()},
       "-auth-secret and -auth-secret-file cannot be used together"},
      // TLS settings that need no certificate to be refused.
      {{"-tls-port", "5349"}, "-tls-port needs -tls-cert and -tls-key"},
      {{"-tls-cert", "cert.pem", "-tls-key", "key.pem"}, "-tls-cert and -tls-key need -tls-port"},
  };
  if (certs.ok) {
    cases.insert(cases.end(), {
        {{"-tls-port", "70000", "-tls-cert", certs.chainCert, "-tls-key", certs.leafKey}, "invalid -tls-port 70000"},
        {{"-tls-port", "5349", "-tls-cert", missing, "-tls-key", certs.leafKey},
         "cannot load TLS certificate file \"" + missing + "\""},
        {{"-tls-port", "5349", "-tls-cert", certs.chainCert, "-tls-key", certs.encryptedKey},
         "cannot load TLS key file \"" + certs.encryptedKey + "\""},
        {{"-tls-port", "5349", "-tls-cert", certs.chainCert, "-tls-key", certs.otherKey},
         "TLS key file \"" + certs.otherKey + "\" does not match the certificate in \"" + certs.chainCert + "\""},
    });
  }
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "a=b", "-port", heldPort};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunToEnd(kBinary, args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    std::smatch line;
    ASSERT_TRUE(std::regex_match(r.err, line, std::regex(kLogStamp + "([^\n]*\n)"))) << "not one log line: " << r.err;
    EXPECT_EQ(line[1].str().substr(0, c.message.size()), c.message) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  ::unlink(fifo.c_str());
  if (certs.ok) {
    certs.Remove();
  } else {
    GTEST_SKIP() << "the openssl command could not make test certificates: the certificate cases did not run";
  }
}

// --- A running server ---------------------------------------------------------

class RunningProgram : public testing::Test {
 protected:
  void Start(std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "alice=pw"}) {
    server_ = StartServer(kBinary, args);
    ASSERT_NE(server_.process, nullptr) << "server did not come up";
    // The start-up probes' trace lines may still be on their way; a Binding
    // of our own, handled after them, tells when they are all in.
    LoopbackUdpSocket c;
    auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
    ASSERT_TRUE(req);
    auto resp = Transact(c, *req);
    ASSERT_TRUE(resp);
    ASSERT_TRUE(server_.process->WaitForStdout("Outbound STUN: " + resp->String() + " \n", 5s));
  }

  void TearDown() override {
    if (!server_.process) return;
    server_.process->Signal(SIGTERM);
    ExitStatus st = server_.process->Wait(10s);
    EXPECT_TRUE(st.exited && st.code == 0) << "exit " << st.code << " signal " << st.signal << "\n"
                                           << server_.process->Stderr();
  }

  // Sends `req`, returns the first answer with its transaction ID.
  std::optional<stun::Message> Transact(LoopbackUdpSocket& c, const stun::Message& req) {
    if (!c.SendTo(server_.port, req.Raw)) return std::nullopt;
    for (int i = 0; i < 10; ++i) {
      auto got = c.Recv(3s);
      if (!got) return std::nullopt;
      auto m = Decode(*got);
      if (m && m->TransactionID == req.TransactionID) return m;
    }
    return std::nullopt;
  }

  // Standard output written from now on.
  size_t Mark() const { return server_.process->Stdout().size(); }
  // The trace lines of `out` from `mark` on; the server's own log lines
  // (which share standard output) are left out.
  static std::string TraceLines(const std::string& out, size_t mark) {
    std::string trace;
    for (size_t start = std::min(mark, out.size()); start < out.size();) {
      size_t end = out.find('\n', start);
      end = end == std::string::npos ? out.size() : end + 1;
      std::string_view line(out.data() + start, end - start);
      if (line.starts_with("Inbound STUN: ") || line.starts_with("Outbound STUN: ")) trace += line;
      start = end;
    }
    return trace;
  }
  // Waits until `expected` (trace lines) has been written since `mark`.
  void ExpectTrace(size_t mark, const std::string& expected) {
    server_.process->WaitForStdoutMatch(
        [&](const std::string& out) { return TraceLines(out, mark).size() >= expected.size(); }, 5s);
    EXPECT_EQ(TraceLines(server_.process->Stdout(), mark), expected);
  }

  RunningServer server_;
};

TEST_F(RunningProgram, BindingRequestIsTracedInAndOut) {
  Start();
  LoopbackUdpSocket client;
  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  const size_t mark = Mark();
  auto resp = Transact(client, *req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Type, stun::BindingSuccess);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*resp));
  EXPECT_EQ(mapped.String(), fmt::format("127.0.0.1:{}", client.Port()));

  const std::string expected = "Inbound STUN: " + req->String() + " \nOutbound STUN: " + resp->String() + " \n";
  ExpectTrace(mark, expected);
}

// The trace line is the message's own text form, also for types and
// attributes that the server does not know; messages that get no answer are
// traced inbound only.
TEST_F(RunningProgram, TraceTextMatchesMessageString) {
  Start();
  LoopbackUdpSocket client;
  const std::vector<uint8_t> value = {1, 2, 3, 4, 5};
  std::string expected;
  const size_t mark = Mark();
  for (auto type : {stun::NewType(stun::Method(0x0ABC), stun::ClassIndication),
                    stun::NewType(stun::MethodData, stun::ClassIndication),
                    stun::NewType(stun::MethodBinding, stun::ClassErrorResponse)}) {
    auto m = stun::Build(stun::TransactionID, type, stun::RawAttribute(stun::AttrType(0x7777), value),
                         stun::NewUsername("someone"));
    ASSERT_TRUE(m);
    ASSERT_TRUE(client.SendTo(server_.port, m->Raw));
    expected += "Inbound STUN: " + m->String() + " \n";
  }
  // A Binding request last: once its answer is traced, everything before is.
  auto req = stun::Build(stun::TransactionID, stun::BindingRequest, stun::Fingerprint);
  ASSERT_TRUE(req);
  auto resp = Transact(client, *req);
  ASSERT_TRUE(resp);
  expected += "Inbound STUN: " + req->String() + " \nOutbound STUN: " + resp->String() + " \n";
  ExpectTrace(mark, expected);
}

// Datagrams that are not STUN messages print nothing, and the server goes on
// serving after each of them.
TEST_F(RunningProgram, NonSTUNDatagramsPrintNothing) {
  Start();
  std::vector<uint8_t> nineteen = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  nineteen.resize(19, 0);
  std::vector<uint8_t> cookie_no_decode = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  cookie_no_decode.resize(20, 0xAB);  // claims 8 bytes of attributes it lacks
  std::vector<uint8_t> bad_attribute = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  bad_attribute.resize(20, 0xCD);
  for (uint8_t b : {0x00, 0x06, 0x01, 0x00, 0x61, 0x62, 0x63, 0x64}) bad_attribute.push_back(b);  // 256 > 4
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"short", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3}},
      {"19 bytes with cookie", nineteen},
      {"channel data", {0x40, 0x00, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef}},
      {"channel data carrying the cookie",
       {0x40, 0x01, 0x00, 0x10, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cookie, length beyond the datagram", cookie_no_decode},
      {"cookie, attribute beyond the message", bad_attribute},
      {"oversized", std::vector<uint8_t>(4000, 0x5A)},
  };
  LoopbackUdpSocket client;
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    const size_t mark = Mark();
    ASSERT_TRUE(client.SendTo(server_.port, datagram));
    auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
    ASSERT_TRUE(req);
    auto resp = Transact(client, *req);
    ASSERT_TRUE(resp) << "server stopped answering";
    const std::string expected = "Inbound STUN: " + req->String() + " \nOutbound STUN: " + resp->String() + " \n";
    ExpectTrace(mark, expected);
  }
}

// --- Users --------------------------------------------------------------------

std::vector<uint8_t> LongTermKey(std::string_view user, std::string_view realm, std::string_view password) {
  std::string text = fmt::format("{}:{}:{}", user, realm, password);
  std::vector<uint8_t> key(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  key.resize(len);
  return key;
}

class ProgramUsers : public RunningProgram {
 protected:
  // The nonce and realm of a 401 challenge to an Allocate without
  // credentials from `c`; the nonce serves only `c`.
  std::pair<std::string, std::string> Challenge(LoopbackUdpSocket& c) {
    auto req = stun::Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           turn::proto::RequestedTransport(turn::proto::ProtoUDP));
    auto resp = req ? Transact(c, *req) : std::nullopt;
    if (!resp) return {};
    stun::ErrorCodeAttribute code;
    stun::Nonce nonce;
    stun::Realm realm;
    EXPECT_FALSE(code.GetFrom(*resp));
    EXPECT_EQ(static_cast<int>(code.Code), 401);
    EXPECT_FALSE(nonce.GetFrom(*resp));
    EXPECT_FALSE(realm.GetFrom(*resp));
    return {nonce.Value, realm.Value};
  }
  // The realm of a challenge.
  std::string ChallengeRealm() {
    LoopbackUdpSocket c;
    return Challenge(c).second;
  }

  // The error code of an authenticated Allocate from a fresh client (with a
  // nonce of its own), 0 for success, -1 for no answer.
  int Allocate(const std::string& realm, const std::string& user, const std::string& password) {
    LoopbackUdpSocket c;
    const std::string nonce = Challenge(c).first;
    auto key = LongTermKey(user, realm, password);
    auto req = stun::Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           turn::proto::RequestedTransport(turn::proto::ProtoUDP), stun::NewUsername(user),
                           stun::NewRealm(realm), stun::NewNonce(nonce), stun::MessageIntegrity(key));
    auto resp = req ? Transact(c, *req) : std::nullopt;
    if (!resp) return -1;
    if (resp->Type.Class == stun::ClassSuccessResponse) return 0;
    stun::ErrorCodeAttribute code;
    if (code.GetFrom(*resp)) return -2;
    return code.Code;
  }
};

TEST_F(ProgramUsers, UsersTextYieldsTheseCredentials) {
  struct Attempt {
    std::string user, password;
    int code;  // 0: allocated; 400: rejected
  };
  struct Case {
    std::string users;
    std::vector<Attempt> attempts;
  };
  const std::vector<Case> cases = {
      {"alice=pw1,bob=pw2", {{"alice", "pw1", 0}, {"bob", "pw2", 0}, {"alice", "pw2", 400}}},
      {"alice=pw1 bob=pw2", {{"alice", "pw1", 0}, {"bob", "pw2", 0}}},
      // A password is everything after the first '=' up to the next comma or
      // blank.
      {"alice=p@ss-w0rd!", {{"alice", "p@ss-w0rd!", 0}, {"alice", "p", 400}}},
      {"alice=pw1;bob=pw2", {{"alice", "pw1;bob=pw2", 0}, {"bob", "pw2", 400}}},
      {"x.alice=pw", {{"x.alice", "pw", 0}, {"alice", "pw", 400}}},
      {"alice=old,alice=new", {{"alice", "new", 0}, {"alice", "old", 400}}},
      {"a=b=c", {{"a", "b=c", 0}, {"a", "b", 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    Start({"-public-ip", "127.0.0.1", "-users", c.users});
    if (!server_.process) return;
    const std::string realm = ChallengeRealm();
    EXPECT_EQ(realm, "turn.example.org");
    for (const auto& a : c.attempts) {
      EXPECT_EQ(Allocate(realm, a.user, a.password), a.code) << a.user << " / " << a.password;
    }
    TearDown();
    server_ = {};
  }
}

// The realm flag is sent in challenges and is part of every user's key.
TEST_F(ProgramUsers, RealmFlag) {
  Start({"-public-ip", "127.0.0.1", "-realm", "relay.example.net", "-users", "alice=supersecret"});
  EXPECT_EQ(ChallengeRealm(), "relay.example.net");
  EXPECT_EQ(Allocate("relay.example.net", "alice", "supersecret"), 0);
  EXPECT_EQ(Allocate("turn.example.org", "alice", "supersecret"), 400);

  // Neither the password nor the key ever appears in the output.
  TearDown();
  const std::string all = server_.process->Stdout() + server_.process->Stderr();
  server_ = {};
  EXPECT_EQ(all.find("supersecret"), std::string::npos);
  auto key = LongTermKey("alice", "relay.example.net", "supersecret");
  EXPECT_EQ(all.find(fmt::format("{:02x}", fmt::join(key, ""))), std::string::npos);
}

// Users from a file (comments, blanks and '#' in a password) and from -users
// together.
TEST_F(ProgramUsers, UsersFile) {
  TempFile file(
      "# relay users\n"
      "\n"
      "alice = correct horse battery staple\n"
      "bob=pa#ss\n");
  Start({"-public-ip", "127.0.0.1", "-users-file", file.path(), "-users", "carol=c@rol"});
  const std::string realm = ChallengeRealm();
  EXPECT_EQ(Allocate(realm, "alice", "correct horse battery staple"), 0);
  EXPECT_EQ(Allocate(realm, "bob", "pa#ss"), 0);
  EXPECT_EQ(Allocate(realm, "bob", "pa"), 400);
  EXPECT_EQ(Allocate(realm, "carol", "c@rol"), 0);
  EXPECT_EQ(Allocate(realm, "# relay users", ""), 400);
}

// A reload that finds the users file empty, turned into a FIFO or grown
// past its bound keeps the users it had and says why. Regression: an empty
// file locked every user out, and a FIFO blocked the main thread, so that
// SIGTERM (TearDown) went unheard.
TEST_F(ProgramUsers, ReloadKeepsTheUsersWhenTheFileIsEmptyOrNoRegularFile) {
  TempFile file("alice=first\n");
  Start({"-public-ip", "127.0.0.1", "-users-file", file.path()});
  const std::string realm = ChallengeRealm();
  ASSERT_EQ(Allocate(realm, "alice", "first"), 0);
  auto rewrite = [&](const std::string& contents) {
    ::unlink(file.path().c_str());
    std::ofstream(file.path(), std::ios::binary) << contents;
  };
  // Sends SIGHUP and waits (up to 5 s) for `line` on standard error after
  // what was there before.
  auto reloadAndWait = [&](const std::string& line) {
    const size_t before = server_.process->Stderr().size();
    if (!server_.process->Signal(SIGHUP)) return false;
    for (int i = 0; i < 200; ++i) {
      if (server_.process->Stderr().find(line, before) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  const std::string quoted = "\"" + file.path() + "\"";
  struct Case {
    std::function<void()> spoil;
    std::string why;
  };
  const std::vector<Case> cases = {
      {[&] { rewrite(""); }, "users file " + quoted + " holds no user"},
      {[&] { rewrite("# emptied\n"); }, "users file " + quoted + " holds no user"},
      {[&] {
         ::unlink(file.path().c_str());
         ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
       },
       "cannot read users file " + quoted + ": not a regular file"},
      {[&] { rewrite(std::string(1 << 20, '#') + "\nalice=second\n"); },
       "cannot read users file " + quoted + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.spoil();
    EXPECT_TRUE(reloadAndWait("reload: keeping the previous users: " + c.why)) << server_.process->Stderr();
    EXPECT_EQ(Allocate(realm, "alice", "first"), 0);
  }
  // A good file is taken again.
  rewrite("alice=second\n");
  EXPECT_TRUE(reloadAndWait("reload: users file " + quoted + ": 1 users"));
  EXPECT_EQ(Allocate(realm, "alice", "second"), 0);
}

// --- What the program says; the config file -------------------------------------

// SIGUSR1 drains: a new Allocate gets 486 while an allocation made before
// goes on (its Refresh succeeds), and the program exits 0 once that
// allocation ends.
TEST_F(ProgramUsers, DrainRefusesNewAllocationsAndExitsWhenTheLastEnds) {
  Start({"-public-ip", "127.0.0.1", "-users", "alice=pw1"});
  LoopbackUdpSocket kept;
  const auto [nonce, realm] = Challenge(kept);
  const auto key = LongTermKey("alice", realm, "pw1");
  auto answerClass = [&](stun::Method method, std::chrono::seconds lifetime) {
    auto req = method == stun::MethodAllocate
                   ? stun::Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest),
                                 turn::proto::RequestedTransport(turn::proto::ProtoUDP), stun::NewUsername("alice"),
                                 stun::NewRealm(realm), stun::NewNonce(nonce), stun::MessageIntegrity(key))
                   : stun::Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest),
                                 turn::proto::Lifetime(lifetime), stun::NewUsername("alice"), stun::NewRealm(realm),
                                 stun::NewNonce(nonce), stun::MessageIntegrity(key));
    auto resp = req ? Transact(kept, *req) : std::nullopt;
    return resp ? std::optional(resp->Type.Class) : std::nullopt;
  };
  ASSERT_EQ(answerClass(stun::MethodAllocate, {}), stun::ClassSuccessResponse);

  ASSERT_TRUE(server_.process->Signal(SIGUSR1));
  ASSERT_TRUE(server_.process->WaitForStderr(
      "draining on SIGUSR1: new allocations are refused; 1 allocations open; exiting when they end\n"))
      << server_.process->Stderr();
  EXPECT_EQ(Allocate(realm, "alice", "pw1"), 486);
  EXPECT_EQ(answerClass(stun::MethodRefresh, 600s), stun::ClassSuccessResponse);
  EXPECT_EQ(answerClass(stun::MethodRefresh, 0s), stun::ClassSuccessResponse);

  const ExitStatus st = server_.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0);
  const std::string err = server_.process->Stderr();
  EXPECT_NE(err.find("drain complete: no allocation left\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stopping after the drain with 0 allocations open\n"), std::string::npos) << err;
  server_ = {};
}

// With -drain-timeout the program exits at the deadline, closing what is left.
TEST_F(ProgramUsers, DrainTimeoutEndsWhatIsLeft) {
  Start({"-public-ip", "127.0.0.1", "-users", "alice=pw1", "-drain-timeout", "1s"});
  ASSERT_EQ(Allocate(ChallengeRealm(), "alice", "pw1"), 0);
  ASSERT_TRUE(server_.process->Signal(SIGUSR1));
  const ExitStatus st = server_.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0);
  const std::string err = server_.process->Stderr();
  EXPECT_NE(err.find("exiting when they end, at most 1s from now\n"), std::string::npos) << err;
  EXPECT_NE(err.find("drain timeout (1s) reached with 1 allocations open; closing them\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stopping at the drain timeout with 1 allocations open\n"), std::string::npos) << err;
  server_ = {};
}

// The start-up summary on standard error, and at exit why the program
// stopped and how many allocations were open then.
TEST_F(ProgramUsers, StartupSummaryAndExitLine) {
  Start({"-public-ip", "127.0.0.1", "-users", "alice=pw1,bob=pw2", "-tcp", "-relay-ports", "40000-60000",
         "-allow-peers", "127.0.0.0/8", "-user-quota", "3", "-max-bps", "250000",
         "-alternate-servers", "192.0.2.11:3478,[2001:db8::11]:3478"});
  ASSERT_TRUE(server_.process->WaitForStderr("metrics: off\n"));
  const std::string port = std::to_string(server_.port);
  const std::string err = server_.process->Stderr();
  for (const std::string& line : std::vector<std::string>{
           "listening: UDP 0.0.0.0:" + port + " (",
           "listening: TCP 0.0.0.0:" + port + "\n",
           "relay address 127.0.0.1 (IPv4), relay ports 40000-60000\n",
           "loaded 2 static users and 0 shared secrets; realm \"turn.example.org\"\n",
           "peer policy: default deny list, allowed 127.0.0.0/8, denied also none, own listening addresses denied; "
           "allocations per user 3, in all no limit; relayed bytes per allocation and way 250000 a second\n",
           "alternate servers for a full or draining server: 192.0.2.11:3478,[2001:db8::11]:3478; over TLS: none\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("pw2"), std::string::npos);

  const std::string realm = ChallengeRealm();
  ASSERT_EQ(Allocate(realm, "alice", "pw1"), 0);
  ASSERT_EQ(Allocate(realm, "bob", "pw2"), 0);
  ASSERT_TRUE(server_.process->Signal(SIGTERM));
  const ExitStatus st = server_.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_NE(server_.process->Stderr().find("stopping on SIGTERM with 2 allocations open\n"), std::string::npos)
      << server_.process->Stderr();
  server_ = {};
}

// -check-config reads every file and binds nothing: it passes while the
// port it names is held by this test.
TEST(ProgramConfig, CheckConfigOpensNoSocket) {
  const HeldUDPPort held;
  ASSERT_FALSE(held.port.empty());
  const std::string& heldPort = held.port;
  TempFile users("alice=hunter2\n"), badUsers("alice\n");
  TempFile config("public-ip = 127.0.0.1\nport = " + heldPort + "\nusers-file = " + users.path() +
                  "\nmetrics-addr = 0.0.0.0:9641\n");

  RunResult good = RunToEnd(kBinary, {"-config", config.path(), "-check-config"});
  EXPECT_TRUE(good.status.exited);
  EXPECT_EQ(good.status.code, 0) << good.err;
  // The warning an accepted setting earns, then the verdict.
  EXPECT_TRUE(std::regex_match(good.err, std::regex(kLogStamp + "warning: -metrics-addr 0.0.0.0:9641 serves metrics "
                                                                "on every interface, without authentication[^\n]*\n" +
                                                    kLogStamp + "check-config: every setting and file is valid\n")))
      << good.err;
  EXPECT_EQ(good.out, "");

  RunResult bad = RunToEnd(kBinary, {"-config", config.path(), "-check-config", "-users-file", badUsers.path()});
  EXPECT_TRUE(bad.status.exited);
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_NE(bad.err.find("users file \"" + badUsers.path() + "\": line 1"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("check-config: every"), std::string::npos);
}

// The packaged config file holds only settings the program takes (its users
// file, absent here, is replaced on the command line).
TEST(ProgramConfig, PackagedFileChecks) {
  const std::string packaged = std::string(TURN_SOURCE_DIR) + "/packaging/turn-server.conf";
  ASSERT_TRUE(std::filesystem::exists(packaged)) << packaged;
  TempFile users("alice=hunter2\n");
  RunResult r = RunToEnd(kBinary, {"-config", packaged, "-users-file", users.path(), "-check-config"});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.err.find("check-config: every setting and file is valid\n"), std::string::npos) << r.err;
}

// A flag on the command line overrides the file; SIGHUP reads the file
// again, applies a changed users file and names what takes a restart.
TEST_F(ProgramUsers, ConfigFileUnderFlagsAndReloaded) {
  TempFile first("alice=first\n"), second("bob=second\n");
  TempFile config("");
  auto writeConfig = [&](const std::string& contents) {
    ::unlink(config.path().c_str());
    std::ofstream(config.path(), std::ios::binary) << contents;
  };
  writeConfig("# the relay\npublic-ip = 127.0.0.1\nrealm = file.example.org\nusers-file = " + first.path() +
              "\nuser-quota = 0\n");
  Start({"-config", config.path(), "-realm", "flag.example.org"});
  ASSERT_NE(server_.process, nullptr);
  EXPECT_EQ(ChallengeRealm(), "flag.example.org");
  EXPECT_EQ(Allocate("flag.example.org", "alice", "first"), 0);

  writeConfig("public-ip = 127.0.0.1\nrealm = other.example.org\nusers-file = " + second.path() +
              "\nuser-quota = 5\n");
  const size_t before = server_.process->Stderr().size();
  ASSERT_TRUE(server_.process->Signal(SIGHUP));
  ASSERT_TRUE(server_.process->WaitForStderr("reload: users file \"" + second.path() + "\": 1 users\n"))
      << server_.process->Stderr();
  const std::string reload = server_.process->Stderr().substr(before);
  const std::string file = "\"" + config.path() + "\"";
  EXPECT_NE(reload.find("reload: users-file changed in " + file + "\n"), std::string::npos) << reload;
  EXPECT_NE(reload.find("reload: user-quota changed in " + file + "; restart to apply\n"), std::string::npos)
      << reload;
  // The realm is overridden on the command line: it has not changed.
  EXPECT_EQ(reload.find("realm"), std::string::npos) << reload;
  EXPECT_EQ(Allocate("flag.example.org", "bob", "second"), 0);
  EXPECT_NE(Allocate("flag.example.org", "alice", "first"), 0);

  // A broken file keeps everything as it was.
  writeConfig("public-ip = 127.0.0.1\nusers-file = " + first.path() + "\nquota = 5\n");
  ASSERT_TRUE(server_.process->Signal(SIGHUP));
  ASSERT_TRUE(server_.process->WaitForStderr(
      "reload: keeping the previous settings: " + config.path() + ":3: unknown setting \"quota\"\n"))
      << server_.process->Stderr();
  EXPECT_TRUE(server_.process->WaitForStderr("reload: users file \"" + second.path() + "\": 1 users\n"));
  EXPECT_EQ(Allocate("flag.example.org", "bob", "second"), 0);
}

// --- Standard output that nobody reads ---------------------------------------------

// Sends `count` Binding requests in rounds of 100, reading the answers of each
// round; returns how many were answered. Stops after a round without answers.
int BindingFlood(uint16_t port, int count) {
  LoopbackUdpSocket c;
  int answered = 0;
  for (int sent = 0; sent < count;) {
    const int round = std::min(100, count - sent);
    for (int i = 0; i < round; ++i, ++sent) c.SendTo(port, BindingRequest());
    int got = 0;
    while (got < round && c.Recv(500ms)) ++got;
    if (got == 0) break;
    answered += got;
  }
  return answered;
}

bool Answers(uint16_t port) {
  LoopbackUdpSocket c;
  auto req = BindingRequest();
  c.SendTo(port, req);
  auto resp = c.Recv(2s);
  return resp && IsBindingSuccessFor(*resp, req);
}

// Each Binding request makes two trace lines of about 70 bytes; 5000 of them
// are several times what the pipe (64 kB) and the output queue (256 kB) hold.
constexpr int kFlood = 5000;

// With -trace=false no trace line is written, whatever the traffic.
TEST(ProgramOutput, TraceOffWritesNoTraceLine) {
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-trace=false"});
  ASSERT_NE(s.process, nullptr);
  EXPECT_EQ(BindingFlood(s.port, 200), 200);
  // An Allocate is challenged: a trace line each way when tracing.
  LoopbackUdpSocket c;
  auto req = stun::Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         turn::proto::RequestedTransport(turn::proto::ProtoUDP));
  ASSERT_TRUE(req);
  ASSERT_TRUE(c.SendTo(s.port, req->Raw));
  ASSERT_TRUE(c.Recv(3s));
  ASSERT_TRUE(s.process->Signal(SIGTERM));
  const ExitStatus st = s.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(s.process->Stdout().find("STUN: "), std::string::npos) << s.process->Stdout();
  EXPECT_NE(s.process->Stderr().find("trace lines: off (-trace=false)\n"), std::string::npos);
}

// Regression: with standard output piped to a reader that stopped reading,
// the server stopped answering everyone after a few hundred requests.
TEST(ProgramOutput, BlockedStdoutDropsTraceLinesNotService) {
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b"}, {}, nullptr, true);
  ASSERT_NE(s.process, nullptr);
  EXPECT_GT(BindingFlood(s.port, kFlood), kFlood * 9 / 10);
  EXPECT_TRUE(Answers(s.port));

  // Read again: the queue drains, the gap is reported, new lines follow.
  s.process->ResumeStdout();
  ASSERT_TRUE(s.process->WaitForStdout("trace: dropped ")) << "no report of dropped lines";
  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  LoopbackUdpSocket c;
  c.SendTo(s.port, req->Raw);
  ASSERT_TRUE(c.Recv(2s));
  EXPECT_TRUE(s.process->WaitForStdout("Inbound STUN: " + req->String() + " \n"));

  ASSERT_TRUE(s.process->Signal(SIGTERM));
  ExitStatus st = s.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0);
  // Lines are dropped whole: every line is a trace line or a report.
  const std::regex line(R"((Inbound|Outbound) STUN: .* \n|trace: dropped \d+ lines\n)");
  const std::string out = s.process->Stdout();
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    EXPECT_TRUE(std::regex_match(out.substr(start, end + 1 - start), line)) << out.substr(start, end + 1 - start);
    start = end + 1;
  }
}

// Regression: SIGTERM did not end the program while its standard output was
// blocked.
TEST(ProgramOutput, TerminateEndsProgramWhileStdoutIsBlocked) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b"}, {}, nullptr, true);
    ASSERT_NE(s.process, nullptr);
    BindingFlood(s.port, kFlood);
    ASSERT_TRUE(s.process->Signal(sig));
    // Well within the bound: the program waits at most a fraction of a
    // second for its output.
    ExitStatus st = s.process->Wait(5s);
    EXPECT_FALSE(st.timed_out);
    EXPECT_TRUE(st.exited && st.code == 0) << "signal " << st.signal;
    EXPECT_NE(s.process->Stderr().find(fmt::format("stopping on {} with 0 allocations open\n",
                                                   sig == SIGTERM ? "SIGTERM" : "SIGINT")),
              std::string::npos)
        << s.process->Stderr();
  }
}

// --- Shutdown -------------------------------------------------------------------

TEST(ProgramSignals, InterruptAndTerminateExitZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b"});
    ASSERT_NE(s.process, nullptr);
    ASSERT_TRUE(s.process->Signal(sig));
    ExitStatus st = s.process->Wait(10s);
    EXPECT_TRUE(st.exited) << "signal " << st.signal << (st.timed_out ? " (timed out)" : "");
    EXPECT_EQ(st.code, 0);
    // The start-up summary, then why it stopped; nothing else.
    const std::string err = s.process->Stderr();
    EXPECT_TRUE(err.ends_with(fmt::format("stopping on {} with 0 allocations open\n",
                                          sig == SIGTERM ? "SIGTERM" : "SIGINT")))
        << err;
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
    // The listening port is free again.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace integration
