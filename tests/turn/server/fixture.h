// Test doubles and a fixture for request handling: a listening socket whose
// reads are fed by the test and whose writes are captured, a capturing
// logger, an allocation manager whose relay sockets are real loopback UDP
// sockets, and a client that builds requests with long-term credentials.
#pragma once

#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "logging/logger.h"
#include "stun/stun.h"
#include "turn/allocation/manager.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"
#include "turn/server/nonce.h"
#include "turn/server/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace turn::server::testing {

using namespace std::chrono_literals;

using testsupport::Eventually;

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Datagram {
  std::vector<uint8_t> bytes;
  common::Addr addr;
};

// A datagram socket on no network. Inject() queues a datagram for ReadFrom
// (cut to the reader's buffer with the short-buffer error, as the host
// socket reports it); WriteTo records what was sent, or fails with
// `writeError` when that is set.
class FakePacketConn : public common::PacketConn {
 public:
  explicit FakePacketConn(common::Addr local) : local_(local) {}

  void Inject(std::vector<uint8_t> bytes, common::Addr from) {
    std::lock_guard lock(mu_);
    inbox_.push_back(Datagram{std::move(bytes), from});
  }

  // Polls the inbox (Asio 1.22's concurrent_channel can complete a pending
  // receive twice when it is closed; a test double needs no wake-ups).
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override {
    reads++;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return common::ReadFromResult{0, {}, common::errUseOfClosedNetworkConn};
        if (!inbox_.empty()) {
          Datagram d = std::move(inbox_.front());
          inbox_.pop_front();
          const size_t n = std::min(buf.size(), d.bytes.size());
          std::copy_n(d.bytes.begin(), n, buf.begin());
          common::Error err = d.bytes.size() > buf.size() ? common::errShortBuffer : common::Error();
          co_return common::ReadFromResult{n, d.addr, err};
        }
      }
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override {
    std::lock_guard lock(mu_);
    if (writeError) return {0, writeError};
    writes_.push_back(Datagram{{data.begin(), data.end()}, to});
    return {data.size(), {}};
  }

  common::Error Close() override {
    closes++;
    std::lock_guard lock(mu_);
    closed_ = true;
    return closeError;
  }

  common::Addr LocalAddr() const override { return local_; }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

  std::vector<Datagram> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t WriteCount() const {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  void ClearWrites() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

  common::Error closeError;
  common::Error writeError;
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};

 private:
  const common::Addr local_;
  mutable std::mutex mu_;
  std::deque<Datagram> inbox_;
  bool closed_ = false;
  std::vector<Datagram> writes_;
};

using testsupport::CapturingLogger;

// A blocking UDP socket on 127.0.0.1 standing in for a peer.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  common::Addr Addr() const { return common::Addr::UDP(common::IP::V4(127, 0, 0, 1), port_); }

  void SendTo(const common::Addr& to, std::span<const uint8_t> data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    std::memcpy(&a.sin_addr, to.ip.bytes().data(), 4);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // One datagram and its source port, or nothing within `timeout`.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> Recv(std::chrono::milliseconds timeout = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPassword = "pass";
inline constexpr std::string_view kRealm = "example.org";

// MD5("user:realm:pass"), computed independently of the server.
std::vector<uint8_t> TestKey(std::string_view user, std::string_view realm, std::string_view password);

// A listening socket on 0.0.0.0:3478 (fake), a manager whose relay sockets
// are real UDP sockets on 127.0.0.1, a nonce table with a settable clock, a
// user table of one user, and helpers to send requests and read answers.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest();
  ~HandlerTest() override;

  // Handles `bytes` as a datagram from `from` (the client by default).
  common::Error Handle(std::span<const uint8_t> bytes, std::optional<common::Addr> from = std::nullopt);
  common::Error Handle(const stun::Message& m, std::optional<common::Addr> from = std::nullopt) {
    return Handle(m.Raw, from);
  }

  // Builds a request of `method` with the setters, then USERNAME, REALM,
  // NONCE (a valid one) and MESSAGE-INTEGRITY under the user's key.
  template <typename... S>
  stun::Message Authed(stun::Method method, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest), setters...,
                         stun::Username(kUser), stun::Realm(kRealm), stun::Nonce(nonce),
                         stun::MessageIntegrity(key)));
    return m;
  }

  // Builds a message of the type with the setters and nothing else.
  template <typename... S>
  static stun::Message Plain(stun::MessageType type, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, type, setters...));
    return m;
  }

  // Decodes the one datagram written since the last call; fails the test
  // when there is none or more than one.
  stun::Message TakeAnswer();
  // Asserts that nothing was written since the last TakeAnswer.
  void ExpectNoAnswer();

  // Makes an allocation for the client (authenticated Allocate).
  void Allocate();
  std::shared_ptr<allocation::Allocation> ClientAllocation() const;

  // ERROR-CODE of an answer, or -1.
  static int ErrorCodeOf(const stun::Message& m);

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 24h;
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::shared_ptr<FakePacketConn> conn =
      std::make_shared<FakePacketConn>(common::Addr::UDP(common::IP::V4(0, 0, 0, 0), 3478));
  std::shared_ptr<allocation::Manager> manager;
  NonceTable nonces{[this] { return now; }};
  std::map<std::string, std::vector<uint8_t>, std::less<>> users;
  server::AuthHandler auth;
  common::Addr client = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 40000);
  std::vector<uint8_t> key;
  std::string nonce;
  Scratch scratch;
};

}  // namespace turn::server::testing
