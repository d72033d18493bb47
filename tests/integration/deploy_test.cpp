// The program as deployments run it: credentials minted from a shared
// secret (coturn's client relaying with -W, the documented recipes, expiry,
// rotation and reload by SIGHUP), readiness notifications to systemd, TURN
// over TLS (coturn's client over -S, the handshake deadline, no
// plaintext on the TLS port, certificate reload) and a relay port range.
#include "common/runtime.h"
#include "integration/process.h"
#include "integration/test_client.h"
#include "net/host_tls.h"
#include "support/notify_socket.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
constexpr const char* kClient = "/usr/bin/turnutils_uclient";
constexpr const char* kPeer = "/usr/bin/turnutils_peer";

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

// The TURN REST API password of `user` under `secret`, computed here with
// OpenSSL directly: base64(HMAC-SHA1(secret, user)).
std::string MintPassword(std::string_view secret, std::string_view user) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
       user.size(), mac, &len);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// "EXPIRY:name" with EXPIRY `fromNow` seconds from now.
std::string MintUser(std::string_view name, long fromNow) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}:{}", now.count() + fromNow, name);
}

// A file of this test's own that can be rewritten.
class File {
 public:
  explicit File(std::string_view name, std::string_view contents = "")
      : path_(fmt::format("{}deploy-{}-{}", ::testing::TempDir(), ::getpid(), name)) {
    Write(contents);
  }
  ~File() { std::filesystem::remove(path_); }
  void Write(std::string_view contents) const { std::ofstream(path_, std::ios::trunc) << contents; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Allocates as `user` from a fresh client: 0 for success, else the error
// code (-1 without an answer).
int AllocateCode(uint16_t port, const std::string& user, const std::string& password) {
  TestClient c(port, user, password);
  auto answer = c.Allocate();
  if (!answer) return -1;
  if (answer->Type.Class == stun::ClassSuccessResponse) return 0;
  stun::ErrorCodeAttribute code;
  return code.GetFrom(*answer) ? -2 : static_cast<int>(code.Code);
}

// Sends a Send indication to the peer and waits for its echo as a Data
// indication.
bool RelaysThroughEcho(TestClient& c, const EchoPeer& peer, uint8_t tag) {
  const Bytes hello = {'h', 'i', tag};
  c.SendIndication(peer.Addr(), hello);
  for (int i = 0; i < 5; ++i) {
    auto d = c.Recv(2s);
    if (!d) return false;
    stun::Message m;
    turn::proto::Data data;
    if (m.Write(*d) || data.GetFrom(m)) continue;
    if (Bytes(data.Value.begin(), data.Value.end()) == hello) return true;
  }
  return false;
}

// How many times `text` occurs in standard error so far.
size_t Count(const Process& p, std::string_view text) {
  const std::string err = p.Stderr();
  size_t n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
  return n;
}

// Sends SIGHUP and waits for the `n`th line containing `text`.
bool ReloadAndWait(Process& p, std::string_view text, size_t n) {
  if (!p.Signal(SIGHUP)) return false;
  for (int i = 0; i < 200 && Count(p, text) < n; ++i) std::this_thread::sleep_for(25ms);
  return Count(p, text) >= n;
}

void Stop(RunningServer& s) {
  if (!s.process) return;
  s.process->Signal(SIGTERM);
  s.process->Wait(10s);
}

// Runs coturn's client against the server and returns its output, or
// nothing when the tools are missing.
struct Relayed {
  long lost = -1, sent = -1, received = -1;
  std::string output;
};
Relayed RunUclient(std::vector<std::string> args, uint16_t peerPort) {
  args.insert(args.end(), {"-e", "127.0.0.1", "-r", std::to_string(peerPort), "-c", "-m", "2", "-n", "10", "-l",
                           "100", "127.0.0.1"});
  const RunResult r = RunToEnd(kClient, args, {}, 60s);
  Relayed out;
  out.output = r.out + r.err;
  std::smatch m;
  if (std::regex_search(out.output, m, std::regex(R"(Total lost packets (\d+))"))) out.lost = std::stol(m[1]);
  if (std::regex_search(out.output, m, std::regex(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))"))) {
    out.sent = std::stol(m[1]);
    out.received = std::stol(m[2]);
  }
  return out;
}

// --- Settings ------------------------------------------------------------------
// (Refused settings are in program_test.cpp, RefusedSettingsExitTwoNamingThem.)

TEST(DeployFlags, UsageNeverShowsASecret) {
  const RunResult help = RunToEnd(kBinary, {"-auth-secret", "hunter2", "-h"});
  EXPECT_EQ(help.status.code, 2);
  EXPECT_NE(help.err.find("-auth-secret-file string"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.find("hunter2"), std::string::npos) << help.err;
}

// --- Credentials from a shared secret ------------------------------------------

class SharedSecret : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-auth-secret-file", secrets_.path(), "-users-file",
                                    users_.path(), "-allow-peers", "127.0.0.0/8"},
                          {"BREK_LOG_DEBUG=all"});
    ASSERT_NE(server_.process, nullptr) << "server did not start";
  }
  void TearDown() override {
    Stop(server_);
    if (server_.process) {
      // Neither a secret nor a password ever reaches the output, debug
      // lines included.
      const std::string all = server_.process->Stdout() + server_.process->Stderr();
      for (const char* secret : {"north-wind", "south-wind", "builder"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
      }
      if (HasFailure()) std::cerr << server_.process->Stderr();
    }
  }

  File secrets_{"secrets", "north-wind\n"};
  File users_{"users", "bob=builder\n"};
  RunningServer server_;
};

TEST_F(SharedSecret, CoturnClientRelaysWithMintedCredentials) {
  if (!Installed(kClient) || !Installed(kPeer)) GTEST_SKIP() << "coturn's client tools are not installed";
  RunningPeer peer = StartEchoPeer(kPeer);
  ASSERT_NE(peer.process, nullptr) << "turnutils_peer did not start";
  const uint16_t peerPort = peer.port;
  const Relayed r = RunUclient({"-W", "north-wind", "-u", "alice", "-p", std::to_string(server_.port)}, peerPort);
  EXPECT_EQ(r.lost, 0) << r.output;
  EXPECT_EQ(r.sent, 20) << r.output;
  EXPECT_EQ(r.received, 20) << r.output;
  // A client with another secret gets nothing relayed.
  const Relayed wrong = RunUclient({"-W", "south-wind", "-u", "alice", "-p", std::to_string(server_.port)}, peerPort);
  EXPECT_NE(wrong.received, 20) << wrong.output;
  peer.process->Signal(SIGTERM);
  peer.process->Wait(5s);
}

// The first ```LANGUAGE block under the heading `section` of a document,
// or "" when there is none.
std::string DocumentedBlock(const std::string& doc, std::string_view section, std::string_view language) {
  std::ifstream in(fmt::format("{}/{}", TURN_SOURCE_DIR, doc));
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t at = all.find(fmt::format("\n{}\n", section));
  if (at == std::string::npos) return "";
  const size_t next = all.find("\n## ", at + 1);
  const size_t open = all.find(fmt::format("\n```{}\n", language), at);
  if (open == std::string::npos || open > next) return "";
  const size_t begin = open + language.size() + 5;
  const size_t end = all.find("\n```", begin);
  return end == std::string::npos ? "" : all.substr(begin, end + 1 - begin);
}

// The shell and Python recipes of docs/credentials.md, run as written there
// (only the secret file's path replaced), mint credentials the server
// accepts: the secret from the file's first line, blanks trimmed, a day
// ahead, with the name given.
TEST_F(SharedSecret, DocumentedRecipesMintAcceptedCredentials) {
  secrets_.Write("  north-wind\t\n# the previous secret, kept for credentials still out\nsouth-wind\n");
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: auth secret file", 1)) << server_.process->Stderr();
  const struct {
    const char* language;
    std::vector<std::string> command;  // the recipe is appended
  } recipes[] = {
      {"sh", {"/bin/sh", "-c"}},
      {"python", {"/usr/bin/env", "python3", "-c"}},
  };
  for (const auto& recipe : recipes) {
    SCOPED_TRACE(recipe.language);
    std::string code = DocumentedBlock("docs/credentials.md", "## Minting a credential", recipe.language);
    ASSERT_FALSE(code.empty());
    const std::string packaged = "/etc/turn-server/secret";
    const size_t at = code.find(packaged);
    ASSERT_NE(at, std::string::npos) << code;
    code.replace(at, packaged.size(), secrets_.path());
    std::vector<std::string> args(recipe.command.begin() + 1, recipe.command.end());
    args.push_back(code);
    const RunResult run = RunToEnd(recipe.command[0], args, {}, 30s);
    ASSERT_EQ(run.status.code, 0) << run.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, std::regex(R"(((\d+):alice) ([A-Za-z0-9+/]{27}=)\n)"))) << run.out;
    const std::string user = m[1], password = m[3];
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stoll(m[2]), now + 24 * 3600, 60);
    EXPECT_EQ(password, MintPassword("north-wind", user));
    EXPECT_EQ(AllocateCode(server_.port, user, password), 0);
  }
}

// Expiry, rotation of secrets and reloads by SIGHUP, with an allocation made
// before the reloads relaying throughout.
TEST_F(SharedSecret, ExpiryRotationAndReloadKeepAllocations) {
  const uint16_t port = server_.port;
  const std::string alice = MintUser("alice", 600);
  const std::string expired = MintUser("alice", -1);
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("north-wind", alice)), 0);
  EXPECT_EQ(AllocateCode(port, expired, MintPassword("north-wind", expired)), 400) << "expired: an unknown user";
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("south-wind", alice)), 400);
  EXPECT_EQ(AllocateCode(port, "bob", "builder"), 0) << "static users beside minted ones";

  EchoPeer peer;
  TestClient kept(port, alice, MintPassword("north-wind", alice));
  ASSERT_TRUE(IsSuccess(kept.Allocate()));
  turn::proto::PeerAddress peerAddr(peer.Addr().ip, peer.Addr().port);
  ASSERT_TRUE(IsSuccess(kept.Transact(kept.Authed(stun::MethodCreatePermission, peerAddr))));
  ASSERT_TRUE(RelaysThroughEcho(kept, peer, 1));

  // Rotation: the new secret first, the old one kept for the credentials
  // already handed out; a user added to the users file.
  secrets_.Write("south-wind\nnorth-wind\n");
  users_.Write("bob=builder\ncarol=c4rol\n");
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: auth secret file", 1)) << server_.process->Stderr();
  EXPECT_EQ(Count(*server_.process, ": 2 secrets"), 1u) << server_.process->Stderr();
  EXPECT_EQ(Count(*server_.process, ": 2 users"), 1u) << server_.process->Stderr();
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("south-wind", alice)), 0);
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("north-wind", alice)), 0);
  EXPECT_EQ(AllocateCode(port, "carol", "c4rol"), 0);
  EXPECT_TRUE(RelaysThroughEcho(kept, peer, 2));

  // The old secret retired.
  secrets_.Write("south-wind\n");
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: auth secret file", 2));
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("north-wind", alice)), 400);
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("south-wind", alice)), 0);

  // Files that fail to read keep what was loaded, and say why.
  secrets_.Write("# emptied by mistake\n");
  users_.Write("carol\n");
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: keeping the previous auth secrets", 1));
  EXPECT_EQ(Count(*server_.process, "reload: keeping the previous users"), 1u) << server_.process->Stderr();
  EXPECT_NE(server_.process->Stderr().find("\"" + secrets_.path() + "\" holds no secret"), std::string::npos);
  EXPECT_EQ(AllocateCode(port, alice, MintPassword("south-wind", alice)), 0);
  EXPECT_EQ(AllocateCode(port, "carol", "c4rol"), 0);
  EXPECT_TRUE(RelaysThroughEcho(kept, peer, 3));
  EXPECT_FALSE(server_.process->Exited());
}

// With only a secret, no user list is needed.
TEST(SharedSecretOnly, StartsWithoutUsers) {
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-auth-secret", "trial-secret"});
  ASSERT_NE(s.process, nullptr);
  const std::string user = MintUser("dave", 60);
  EXPECT_EQ(AllocateCode(s.port, user, MintPassword("trial-secret", user)), 0);
  Stop(s);
  EXPECT_EQ(s.process->Stdout().find("trial-secret"), std::string::npos);
}

// --- Readiness notifications ----------------------------------------------------

// Started by systemd as Type=notify: READY=1 once it answers, RELOADING=1
// (with the monotonic clock) and READY=1 around a SIGHUP reload, STOPPING=1
// on SIGTERM; nothing else on the socket.
TEST(ServiceNotify, ReadyReloadingAndStoppingReachTheManager) {
  testsupport::NotifySocket manager(testsupport::NotifySocket::Kind::kPath, ::testing::TempDir());
  ASSERT_TRUE(manager.ok()) << manager.name();
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "user=pass"},
                                {"NOTIFY_SOCKET=" + manager.name()});
  ASSERT_NE(s.process, nullptr);
  // A start that lost its port to another process and was retried sent
  // nothing: the program exits before it is ready.
  EXPECT_EQ(manager.Recv(5s), "READY=1");

  ASSERT_TRUE(s.process->Signal(SIGHUP));
  const auto reloading = manager.Recv(5s);
  ASSERT_TRUE(reloading);
  EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*"))) << *reloading;
  EXPECT_EQ(manager.Recv(5s), "READY=1");
  EXPECT_EQ(AllocateCode(s.port, "user", "pass"), 0) << "serving after the reload";

  ASSERT_TRUE(s.process->Signal(SIGTERM));
  EXPECT_EQ(manager.Recv(5s), "STOPPING=1");
  const ExitStatus st = s.process->Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 0) << s.process->Stderr();
  EXPECT_EQ(manager.Recv(100ms), std::nullopt);
  EXPECT_EQ(s.process->Stderr().find("notification"), std::string::npos) << s.process->Stderr();
}

// A notification socket nobody listens on costs one line, never the service.
TEST(ServiceNotify, AnUnreachableManagerIsLoggedOnceAndServiceGoesOn) {
  const std::string gone = ::testing::TempDir() + "turn-notify-gone-" + std::to_string(::getpid());
  RunningServer s = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "user=pass"},
                                {"NOTIFY_SOCKET=" + gone});
  ASSERT_NE(s.process, nullptr);
  ASSERT_TRUE(ReloadAndWait(*s.process, "reload:", 1)) << s.process->Stderr();
  EXPECT_EQ(AllocateCode(s.port, "user", "pass"), 0);
  Stop(s);
  EXPECT_TRUE(s.process->Exited());
  EXPECT_EQ(Count(*s.process, "notification failed"), 1u) << s.process->Stderr();
  EXPECT_EQ(Count(*s.process, gone), 1u) << s.process->Stderr();
}

// --- TURN over TLS --------------------------------------------------------------

class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = testsupport::TestCerts::Make(::testing::TempDir()); }
  static void TearDownTestSuite() { certs_.Remove(); }

  void SetUp() override {
    if (!certs_.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    std::filesystem::copy_file(certs_.chainCert, cert_.path(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certs_.leafKey, key_.path(), std::filesystem::copy_options::overwrite_existing);
    for (int attempt = 0; attempt < 5 && !server_.process; ++attempt) {
      tlsPort_ = FreeTcpPort();
      server_ = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "user=pass", "-tls-port",
                                      std::to_string(tlsPort_), "-tls-cert", cert_.path(), "-tls-key", key_.path(),
                                      "-allow-peers", "127.0.0.0/8"});
    }
    ASSERT_NE(server_.process, nullptr) << "server did not start";
  }
  void TearDown() override {
    Stop(server_);
    if (HasFailure() && server_.process) std::cerr << server_.process->Stderr();
  }

  // Whether a new TLS connection verifies against `ca`.
  bool Verifies(const std::string& ca) {
    auto ctx = net::NewTLSClientContext(ca);
    if (!ctx) return false;
    auto f = asio::co_spawn(common::Executor(),
                            net::DialTLS(common::Addr::TCP(common::IP::V4(127, 0, 0, 1), tlsPort_), *ctx),
                            asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) return false;
    auto conn = f.get();
    if (conn) (void)(*conn)->Close();
    return conn.has_value();
  }

  static testsupport::TestCerts certs_;
  File cert_{"tls-cert.pem"};
  File key_{"tls-key.pem"};
  uint16_t tlsPort_ = 0;
  RunningServer server_;
};

testsupport::TestCerts Tls::certs_;

TEST_F(Tls, CoturnClientRelaysOverTls) {
  if (!Installed(kClient) || !Installed(kPeer)) GTEST_SKIP() << "coturn's client tools are not installed";
  RunningPeer peer = StartEchoPeer(kPeer);
  ASSERT_NE(peer.process, nullptr) << "turnutils_peer did not start";
  const Relayed r =
      RunUclient({"-t", "-S", "-u", "user", "-w", "pass", "-p", std::to_string(tlsPort_)}, peer.port);
  EXPECT_EQ(r.lost, 0) << r.output;
  EXPECT_EQ(r.sent, 20) << r.output;
  EXPECT_EQ(r.received, 20) << r.output;
  peer.process->Signal(SIGTERM);
  peer.process->Wait(5s);
}

// A client that connects and never completes a handshake is dropped within
// the handshake deadline (10 s); plain TURN on the TLS port is refused at
// once and never answered.
TEST_F(Tls, SilentAndPlaintextClientsAreDropped) {
  TcpClient silent(tlsPort_), plain(tlsPort_);
  ASSERT_TRUE(silent.ok() && plain.ok());
  const auto start = std::chrono::steady_clock::now();

  auto binding = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(binding);
  ASSERT_TRUE(plain.Write(binding->Raw));
  EXPECT_FALSE(plain.ReadFrame(3s).has_value()) << "a STUN answer in the clear";

  EXPECT_TRUE(silent.WaitClosedByPeer(15s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 12s);
  EXPECT_GT(took, 8s) << "dropped by something other than the handshake deadline";
  // Still serving.
  EXPECT_TRUE(Verifies(certs_.rootCert));
}

// SIGHUP reloads the certificate for new connections; one that fails to
// load keeps the old, naming the file.
TEST_F(Tls, SighupReloadsTheCertificate) {
  EXPECT_TRUE(Verifies(certs_.rootCert));
  EXPECT_FALSE(Verifies(certs_.otherCert));

  std::filesystem::copy_file(certs_.otherCert, cert_.path(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs_.otherKey, key_.path(), std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: TLS certificate", 1));
  EXPECT_TRUE(Verifies(certs_.otherCert));
  EXPECT_FALSE(Verifies(certs_.rootCert));

  key_.Write("-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(ReloadAndWait(*server_.process, "reload: keeping the previous TLS certificate", 1));
  EXPECT_NE(server_.process->Stderr().find("cannot load TLS key file \"" + key_.path() + "\""), std::string::npos)
      << server_.process->Stderr();
  EXPECT_EQ(server_.process->Stderr().find("broken"), std::string::npos);
  EXPECT_TRUE(Verifies(certs_.otherCert));
}

// --- Relay port range ---------------------------------------------------------------

// Relay sockets land in the range; once it is full, Allocate gets 508.
TEST(RelayPorts, AllocationsLandInTheRangeAndAFullRangeGets508) {
  // Two free ports in a row, above the range the system hands out itself.
  uint16_t base = 0;
  std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    const auto b = static_cast<uint16_t>(20000 + rng() % 12000);
    int fd1 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), fd2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(b);
    const bool free1 = ::bind(fd1, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(static_cast<uint16_t>(b + 1));
    const bool free2 = ::bind(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd1), ::close(fd2);
    if (free1 && free2) base = b;
  }
  ASSERT_NE(base, 0);
  RunningServer s = StartServer(
      kBinary, {"-public-ip", "127.0.0.1", "-users", "user=pass", "-relay-ports", fmt::format("{}-{}", base, base + 1)});
  ASSERT_NE(s.process, nullptr);

  TestClient first(s.port, "user", "pass"), second(s.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(first.Allocate()));
  ASSERT_TRUE(IsSuccess(second.Allocate()));
  const std::set<uint16_t> got = {first.Relayed().port, second.Relayed().port};
  EXPECT_EQ(got, (std::set<uint16_t>{base, static_cast<uint16_t>(base + 1)}));
  EXPECT_EQ(AllocateCode(s.port, "user", "pass"), 508);
  Stop(s);
}

}  // namespace
}  // namespace integration
