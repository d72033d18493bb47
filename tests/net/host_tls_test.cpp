#include "net/host_tls.h"

#include "common/packet_conn.h"
#include "common/runtime.h"
#include "support/test_certs.h"

#include <asio/co_spawn.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

template <typename T>
std::future<T> Start(asio::awaitable<T> task) {
  return asio::co_spawn(common::Executor(), std::move(task), asio::use_future);
}

class HostTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = testsupport::TestCerts::Make(::testing::TempDir()); }
  static void TearDownTestSuite() { certs.Remove(); }

  void SetUp() override {
    if (!certs.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  }

  // A listener serving the leaf with its intermediate.
  std::shared_ptr<HostTLSListener> Listen(std::chrono::nanoseconds handshakeTimeout = kTLSHandshakeTimeout) {
    auto ctx = TLSServerContext::Load(certs.chainCert, certs.leafKey);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
    if (!ctx) return nullptr;
    auto l = ListenTLS("tcp4", "127.0.0.1:0", *ctx, handshakeTimeout);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return l ? *l : nullptr;
  }

  // A client context trusting `ca` only, adjusted by `tune`.
  static std::shared_ptr<asio::ssl::context> ClientContext(const std::string& ca,
                                                           const std::function<void(SSL_CTX*)>& tune = {}) {
    auto ctx = NewTLSClientContext(ca);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
    if (!ctx) return nullptr;
    if (tune) tune((*ctx)->native_handle());
    return *ctx;
  }

  // Connects and completes the handshake, which needs the server side to
  // be reading (bounded).
  static common::Result<std::shared_ptr<HostTLSConn>> Dial(const common::Listener& l,
                                                           std::shared_ptr<asio::ssl::context> ctx) {
    auto f = Start(DialTLS(l.LocalAddr(), std::move(ctx)));
    if (f.wait_for(10s) != std::future_status::ready) return common::Fail(common::Error::New("dial did not finish"));
    return f.get();
  }

  // Accepts one connection (bounded).
  static std::shared_ptr<common::Conn> AcceptOne(std::future<common::AcceptResult>& f) {
    if (f.wait_for(5s) != std::future_status::ready) return nullptr;
    auto r = f.get();
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.conn;
  }

  static testsupport::TestCerts certs;
};

testsupport::TestCerts HostTLS::certs;

// Reads exactly n bytes (bounded).
Bytes ReadN(common::Conn& c, size_t n) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (int i = 0; i < 100000 && out.size() < n; ++i) {
    auto f = Start(c.Read(std::span(buf).first(std::min(buf.size(), n - out.size()))));
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "read did not finish";
      break;
    }
    auto r = f.get();
    if (r.err) {
      ADD_FAILURE() << "read: " << r.err.Text();
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  return out;
}

// The server sends its whole chain: a client that trusts only the root
// verifies a leaf signed by an intermediate. Bytes go both ways; the server
// runs the handshake in its first read.
TEST_F(HostTLS, CarriesBytesBothWaysAndSendsTheWholeChain) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto accepted = Start(l->Accept());
  auto serverRead = std::async(std::launch::async, [&] {
    auto conn = AcceptOne(accepted);
    return conn ? std::make_pair(conn, ReadN(*conn, 5)) : std::make_pair(conn, Bytes{});
  });
  auto client = Dial(*l, ClientContext(certs.rootCert));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ((*client)->Version(), "TLSv1.3");
  const Bytes hello = {1, 2, 3, 4, 5};
  ASSERT_FALSE((*client)->Write(hello).err);
  auto [server, got] = serverRead.get();
  ASSERT_TRUE(server);
  EXPECT_EQ(got, hello);
  EXPECT_EQ(server->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_EQ(server->LocalAddr(), l->LocalAddr());

  const Bytes big(100 * 1024, 0x5A);  // several records
  ASSERT_FALSE(server->Write(big).err);
  EXPECT_EQ(ReadN(**client, big.size()), big);

  // An orderly close reads as the end of the stream.
  EXPECT_FALSE((*client)->Close());
  Bytes buf(16);
  auto end = Start(server->Read(buf));
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get().err, errTCPEOF);
  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(l->Close());
}

// TLS 1.2 only with forward secrecy and an AEAD cipher; nothing older.
TEST_F(HostTLS, OffersOnlyModernVersionsAndCiphers) {
  struct Case {
    const char* name;
    std::function<void(SSL_CTX*)> tune;
    const char* version;  // nullptr: the handshake fails
  } cases[] = {
      {"TLS 1.2 ECDHE AES-GCM",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
       },
       "TLSv1.2"},
      {"TLS 1.2 ECDHE ChaCha20",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-CHACHA20-POLY1305");
       },
       "TLSv1.2"},
      {"TLS 1.2 CBC",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA");
       },
       nullptr},
      {"TLS 1.1",
       [](SSL_CTX* c) {
         SSL_CTX_set_security_level(c, 0);
         SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
         SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
       },
       nullptr},
  };
  auto l = Listen();
  ASSERT_TRUE(l);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = Start(l->Accept());
    auto serverSide = std::async(std::launch::async, [&] {
      auto conn = AcceptOne(accepted);
      if (!conn) return conn;
      Bytes buf(16);
      auto f = Start(conn->Read(buf));
      f.wait_for(5s);
      return conn;
    });
    auto client = Dial(*l, ClientContext(certs.rootCert, c.tune));
    if (c.version) {
      ASSERT_TRUE(client.has_value()) << client.error().Text();
      EXPECT_EQ((*client)->Version(), c.version);
      (void)(*client)->Close();
    } else {
      EXPECT_FALSE(client.has_value()) << (*client)->Version();
    }
    if (auto conn = serverSide.get()) (void)conn->Close();
  }
  (void)l->Close();
}

// Accept hands a connection out before its handshake; a client that never
// starts one is dropped at the deadline, and meanwhile others are accepted
// and served. Plain TURN bytes on the TLS port are refused, never served.
TEST_F(HostTLS, HandshakeRunsInTheFirstReadWithADeadline) {
  auto l = Listen(1s);
  ASSERT_TRUE(l);

  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l->LocalAddr().port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto acceptedSilent = Start(l->Accept());
  auto silentConn = AcceptOne(acceptedSilent);
  ASSERT_TRUE(silentConn) << "accept waited for a handshake";
  Bytes buf(64);
  const auto started = std::chrono::steady_clock::now();
  auto silentRead = Start(silentConn->Read(buf));

  // Another client is served while the silent one waits.
  auto acceptedNext = Start(l->Accept());
  auto nextSide = std::async(std::launch::async, [&] {
    auto conn = AcceptOne(acceptedNext);
    return conn ? std::make_pair(conn, ReadN(*conn, 2)) : std::make_pair(conn, Bytes{});
  });
  auto client = Dial(*l, ClientContext(certs.rootCert));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const Bytes ping = {9, 9};
  ASSERT_FALSE((*client)->Write(ping).err);
  auto [next, got] = nextSide.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(got, ping);
  EXPECT_EQ(silentRead.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(silentRead.wait_for(5s), std::future_status::ready);
  auto r = silentRead.get();
  EXPECT_TRUE(r.err.Is(common::errIOTimeout)) << r.err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Once complete, the handshake's deadline no longer applies.
  std::this_thread::sleep_for(1100ms);  // real time: the deadline is the host socket's own
  ASSERT_FALSE((*client)->Write(ping).err);
  EXPECT_EQ(ReadN(*next, 2), ping);
  (void)silentConn->Close();
  ::close(silent);

  // A STUN Binding request in the clear.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto acceptedPlain = Start(l->Accept());
  auto plainConn = AcceptOne(acceptedPlain);
  ASSERT_TRUE(plainConn);
  const uint8_t binding[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(::send(plain, binding, sizeof binding, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof binding));
  auto plainRead = Start(plainConn->Read(buf));
  ASSERT_EQ(plainRead.wait_for(5s), std::future_status::ready);
  auto pr = plainRead.get();
  EXPECT_TRUE(pr.err) << "plaintext was served";
  EXPECT_EQ(pr.n, 0u);
  EXPECT_TRUE(plainConn->Write(ping).err) << "nothing is written on a failed connection";
  (void)plainConn->Close();
  ::close(plain);
  (void)(*client)->Close();
  (void)next->Close();
  (void)l->Close();
}

// A write the TCP queue cannot take is refused whole before any record is
// made of it, so the stream stays intact: everything that was taken
// decrypts on the other side.
TEST_F(HostTLS, WriteRefusedWholeKeepsTheStreamIntact) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto accepted = Start(l->Accept());
  auto serverSide = std::async(std::launch::async, [&] {
    auto conn = AcceptOne(accepted);
    if (conn) (void)ReadN(*conn, 1);  // completes the handshake
    return conn;
  });
  auto client = Dial(*l, ClientContext(certs.rootCert));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_FALSE((*client)->Write(Bytes{1}).err);
  auto server = serverSide.get();
  ASSERT_TRUE(server);

  // The client reads nothing meanwhile.
  Bytes frame(1000);
  size_t taken = 0;
  bool refused = false;
  for (int i = 0; i < 30000 && !refused; ++i) {
    for (size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<uint8_t>(i + j);
    auto w = server->Write(frame);
    if (w.err) {
      EXPECT_EQ(w.err, errTCPWriteQueueFull) << w.err.Text();
      EXPECT_EQ(w.n, 0u);
      refused = true;
    } else {
      taken += frame.size();
    }
  }
  ASSERT_TRUE(refused);
  Bytes got = ReadN(**client, taken);
  ASSERT_EQ(got.size(), taken);
  for (size_t at = 0; at < taken; at += frame.size()) {
    const int i = static_cast<int>(at / frame.size());
    ASSERT_EQ(got[at], static_cast<uint8_t>(i)) << "frame " << i;
    ASSERT_EQ(got[at + frame.size() - 1], static_cast<uint8_t>(i + frame.size() - 1)) << "frame " << i;
  }
  (void)(*client)->Close();
  (void)server->Close();
  (void)l->Close();
}

// Errors name the file, never show the key, and an encrypted key is refused
// instead of asked a passphrase for.
TEST_F(HostTLS, LoadRefusesBadFilesNamingThem) {
  const std::string garbage = certs.dir + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string missing = certs.dir + "/missing.pem";
  // A FIFO would block the loading thread until a writer came; an oversized
  // file is refused before it is read.
  const std::string fifo = certs.dir + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = certs.dir + "/huge.pem";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kMaxTLSFileSize + 1);
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {missing, certs.leafKey, "cannot load TLS certificate file \"" + missing + "\": "},
      {garbage, certs.leafKey, "cannot load TLS certificate file \"" + garbage + "\": "},
      {certs.chainCert, missing, "cannot load TLS key file \"" + missing + "\": "},
      {certs.chainCert, garbage, "cannot load TLS key file \"" + garbage + "\": "},
      {fifo, certs.leafKey, "cannot load TLS certificate file \"" + fifo + "\": "},
      {certs.chainCert, fifo, "cannot load TLS key file \"" + fifo + "\": "},
      {huge, certs.leafKey, "cannot load TLS certificate file \"" + huge + "\": "},
      {certs.chainCert, huge, "cannot load TLS key file \"" + huge + "\": "},
      {certs.chainCert, certs.encryptedKey, "cannot load TLS key file \"" + certs.encryptedKey + "\": "},
      {certs.chainCert, certs.otherKey,
       "TLS key file \"" + certs.otherKey + "\" does not match the certificate in \"" + certs.chainCert + "\""},
  };
  for (const auto& c : cases) {
    auto ctx = TLSServerContext::Load(c.cert, c.key);
    ASSERT_FALSE(ctx.has_value()) << c.want;
    EXPECT_EQ(ctx.error().Text().rfind(c.want, 0), 0u) << ctx.error().Text();
    EXPECT_EQ(ctx.error().Text().find("PRIVATE KEY"), std::string::npos);
  }
}

// A reload takes effect for new connections; one that fails keeps what was
// loaded; connections made before a reload go on.
// The leaf's notAfter (the test certificates are made for 2 days), read
// for the expiry gauge.
TEST_F(HostTLS, NotAfterIsTheLeafCertificates) {
  auto ctx = TLSServerContext::Load(certs.chainCert, certs.leafKey);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  const auto notAfter = (*ctx)->NotAfter();
  ASSERT_TRUE(notAfter.has_value());
  const auto expected = std::chrono::system_clock::now() + std::chrono::hours(48);
  EXPECT_LT(std::chrono::abs(*notAfter - expected), std::chrono::hours(1));
}

TEST_F(HostTLS, ReloadServesNewConnectionsWithTheNewCertificate) {
  const std::string cert = certs.dir + "/live.pem";
  const std::string key = certs.dir + "/live.key";
  auto install = [&](const std::string& c, const std::string& k) {
    std::filesystem::copy_file(c, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(k, key, std::filesystem::copy_options::overwrite_existing);
  };
  install(certs.chainCert, certs.leafKey);
  auto ctx = TLSServerContext::Load(cert, key);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  auto l = ListenTLS("tcp4", "127.0.0.1:0", *ctx);
  ASSERT_TRUE(l.has_value());

  // Trusting `ca`: does a new connection verify?
  std::vector<std::shared_ptr<common::Conn>> kept;
  auto verifies = [&](const std::string& ca) {
    auto accepted = Start((*l)->Accept());
    auto serverSide = std::async(std::launch::async, [&] {
      auto conn = AcceptOne(accepted);
      if (!conn) return;
      Bytes buf(4);
      auto f = Start(conn->Read(buf));
      f.wait_for(5s);
      kept.push_back(conn);
    });
    auto client = Dial(**l, ClientContext(ca));
    if (client) (void)(*client)->Close();  // ends the server's read
    serverSide.get();
    return client.has_value();
  };

  EXPECT_TRUE(verifies(certs.rootCert));
  EXPECT_FALSE(verifies(certs.otherCert));
  auto before = Start((*l)->Accept());
  auto earlySide = std::async(std::launch::async, [&] {
    auto conn = AcceptOne(before);
    if (conn) (void)ReadN(*conn, 1);
    return conn;
  });
  auto early = Dial(**l, ClientContext(certs.rootCert));
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  ASSERT_FALSE((*early)->Write(Bytes{1}).err);
  auto earlyServer = earlySide.get();
  ASSERT_TRUE(earlyServer);

  install(certs.otherCert, certs.otherKey);
  ASSERT_FALSE((*ctx)->Reload());
  EXPECT_TRUE(verifies(certs.otherCert));
  EXPECT_FALSE(verifies(certs.rootCert));

  // A renewal gone wrong: a key that does not match.
  std::filesystem::copy_file(certs.leafKey, key, std::filesystem::copy_options::overwrite_existing);
  const common::Error err = (*ctx)->Reload();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find(key), std::string::npos) << err.Text();
  EXPECT_TRUE(verifies(certs.otherCert)) << "the failed reload kept the working certificate";

  // The connection made before the reloads still works.
  const Bytes ping = {7};
  ASSERT_FALSE((*early)->Write(ping).err);
  EXPECT_EQ(ReadN(*earlyServer, 1), ping);
  (void)(*early)->Close();
  (void)earlyServer->Close();
  for (auto& c : kept) (void)c->Close();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace net
