#include "turn/server.h"

#include "common/packet_conn.h"
#include "common/runtime.h"
#include "logging/default_logger.h"
#include "stun/hmac/hmac.h"
#include "turn/allocation/manager.h"
#include "turn/server/nonce.h"
#include "turn/server/request.h"
#include "turn/stun_conn.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <string>

namespace turn {

namespace {

// Receive buffer of a datagram socket's read loop: a datagram that does not
// fit is dropped, never handled cut short.
constexpr size_t kPacketBufferSize = 1500;
// A stream connection hands out whole frames, which may be larger than a
// datagram; its buffer holds the largest one.
constexpr size_t kStreamBufferSize = kMaxStreamFrameSize;

std::shared_ptr<logging::LeveledLogger> newLogger(const std::shared_ptr<logging::LoggerFactory>& factory) {
  auto f = factory ? factory : logging::NewDefaultLoggerFactory();
  return f->NewLogger("turn");
}

}  // namespace

struct Server::tasks {
  static common::Result<std::shared_ptr<allocation::Manager>> newManager(
      const Server& s, const std::shared_ptr<RelayAddressGenerator>& gen) {
    return allocation::NewManager(allocation::ManagerConfig{
        .LeveledLogger = s.log,
        .RelayAddressGenerator = gen,
    });
  }

  static void closeManager(const Server& s, allocation::Manager& m) {
    if (common::Error err = m.Close()) s.log->Errorf("Failed to close AllocationManager: {}", err);
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Server> s, std::shared_ptr<common::PacketConn> conn,
                                        std::shared_ptr<allocation::Manager> manager, size_t bufferSize) {
    std::vector<uint8_t> buf(bufferSize);
    server::Scratch scratch;
    server::Request r{
        .Conn = conn,
        .SrcAddr = {},
        .Buff = {},
        .AllocationManager = std::move(manager),
        .Nonces = s->nonces.get(),
        .AuthHandler = &s->authHandler,
        .AuthKeysHandler = &s->authKeysHandler,
        .Log = s->log,
        .Realm = s->realm,
        .ChannelBindTimeout = s->channelBindTimeout,
        .Buffers = scratch,
    };
    for (;;) {
      common::ReadFromResult res = co_await conn->ReadFrom(buf);
      if (res.err.Is(common::errShortBuffer)) {
        // The socket cut the datagram to the buffer: what remains is not the
        // client's message, so it is not handled at all.
        s->log->Debugf("dropping datagram from {} larger than {} bytes", res.addr, buf.size());
        continue;
      }
      if (res.err) {
        s->log->Debugf("exit read loop on error: {}", res.err);
        co_return;
      }
      r.SrcAddr = res.addr;
      r.Buff = std::span<const uint8_t>(buf.data(), res.n);
      if (common::Error err = server::HandleRequest(r)) s->datagramErrors.Errorf(*s->log, "error when handling datagram: {}", err);
    }
  }

  static asio::awaitable<void> packetConnTask(std::shared_ptr<Server> s, PacketConnConfig c) {
    auto m = newManager(*s, c.RelayAddressGenerator);
    if (!m) {
      s->log->Errorf("exit read loop on error: {}", m.error());
      co_return;
    }
    co_await readLoop(s, c.PacketConn, *m, kPacketBufferSize);
    closeManager(*s, **m);
  }

  // One accepted connection: its read loop, then its release. The five-tuple
  // of an allocation made over a stream is that connection's (RFC 5766
  // section 2.2); once the connection has failed nothing can reach, refresh
  // or delete the allocation any more. So the allocation is deleted (its
  // relay loop, the only other writer, ends with it) and the connection is
  // closed, instead of both lingering until the lifetime runs out.
  static asio::awaitable<void> connTask(std::shared_ptr<Server> s, std::shared_ptr<common::Conn> conn,
                                        std::shared_ptr<allocation::Manager> manager) {
    co_await readLoop(s, NewSTUNConn(conn), manager, kStreamBufferSize);
    manager->DeleteAllocation(
        allocation::FiveTuple{allocation::kProtocolUnspecified, conn->RemoteAddr(), conn->LocalAddr()});
    if (common::Error err = conn->Close()) s->log->Debugf("failed to close connection: {}", err);
  }

  static asio::awaitable<void> listenerTask(std::shared_ptr<Server> s, ListenerConfig c) {
    auto m = newManager(*s, c.RelayAddressGenerator);
    if (!m) {
      s->log->Errorf("exit read loop on error: {}", m.error());
      co_return;
    }
    for (;;) {
      common::AcceptResult res = co_await c.Listener->Accept();
      if (res.err) {
        s->log->Debugf("exit accept loop on error: {}", res.err);
        break;
      }
      common::Spawn(connTask(s, std::move(res.conn), *m));
    }
    closeManager(*s, **m);
  }
};

Server::Server(ServerConfig config, std::unique_ptr<server::NonceIssuer> nonceIssuer)
    : log(newLogger(config.LoggerFactory)),
      authHandler(std::move(config.AuthHandler)),
      authKeysHandler(std::move(config.AuthKeysHandler)),
      realm(std::move(config.Realm)),
      channelBindTimeout(config.ChannelBindTimeout == std::chrono::nanoseconds::zero() ? kDefaultChannelBindTimeout
                                                                                        : config.ChannelBindTimeout),
      nonces(std::move(nonceIssuer)),
      packetConnConfigs(std::move(config.PacketConnConfigs)),
      listenerConfigs(std::move(config.ListenerConfigs)) {}

Server::~Server() = default;

common::Result<std::shared_ptr<Server>> NewServer(ServerConfig config) {
  if (common::Error err = config.validate()) return common::Fail(err);
  // Without a key nobody could authenticate: refuse to start instead.
  auto nonces = server::NonceIssuer::New();
  if (!nonces) return common::Fail(common::Error::Wrapf(nonces.error(), "turn: {}", nonces.error()));
  auto s = std::make_shared<Server>(std::move(config), std::move(*nonces));
  for (const auto& c : s->packetConnConfigs) common::Spawn(Server::tasks::packetConnTask(s, c));
  for (const auto& c : s->listenerConfigs) common::Spawn(Server::tasks::listenerTask(s, c));
  return s;
}

common::Error Server::Close() {
  std::vector<common::Error> errors;
  for (const auto& c : packetConnConfigs) {
    if (common::Error err = c.PacketConn->Close()) errors.push_back(err);
  }
  for (const auto& c : listenerConfigs) {
    if (common::Error err = c.Listener->Close()) errors.push_back(err);
  }
  if (errors.empty()) return {};
  std::string text = "Server failed to close";
  for (const auto& err : errors) text = fmt::format("{}; Close error ({}) ", text, err);
  return common::Error::New(std::move(text));
}

std::vector<uint8_t> GenerateAuthKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string text = fmt::format("{}:{}:{}", username, realm, password);
  const auto digest = stun::hmac::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Leave no copy of the password behind in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  return {digest.begin(), digest.end()};
}

}  // namespace turn
