// A small TURN client over UDP, built on our own codec, for driving the
// server binary in integration tests; and a UDP echo peer.
#pragma once

#include "common/addr.h"
#include "common/ip.h"
#include "integration/process.h"
#include "stun/hmac/hmac.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace integration {

inline common::Addr Loopback(uint16_t port) { return common::Addr::UDP(common::IP::V4(127, 0, 0, 1), port); }

// A UDP socket on 127.0.0.1 that reports the sender of each datagram.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t Port() const { return port_; }

  void SendTo(uint16_t port, std::span<const uint8_t> data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // One datagram and its sender's port, or nothing within `timeout`.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> RecvFrom(Duration timeout) {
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

// Answers every datagram with the same bytes, from a thread of its own.
class EchoPeer {
 public:
  EchoPeer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto d = socket_.RecvFrom(50ms);
        if (!d) continue;
        socket_.SendTo(d->second, d->first);
        ++echoed_;
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  common::Addr Addr() const { return Loopback(socket_.Port()); }
  int Echoed() const { return echoed_; }

 private:
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

// A TURN client with long-term credentials. It learns the realm and nonce
// from the server's first challenge; every request after that carries
// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY.
class TestClient {
 public:
  TestClient(uint16_t serverPort, std::string user, std::string password)
      : server_(serverPort), user_(std::move(user)), password_(std::move(password)) {}

  common::Addr Addr() const { return Loopback(socket_.Port()); }
  UdpSocket& Socket() { return socket_; }
  const std::string& Realm() const { return realm_; }
  std::span<const uint8_t> Key() const { return key_; }

  void SendRaw(std::span<const uint8_t> bytes) { socket_.SendTo(server_, bytes); }

  // The next datagram from the server that is not the answer to a pending
  // transaction, or nothing within `timeout`.
  std::optional<std::vector<uint8_t>> Recv(Duration timeout = 2s) {
    if (!queued_.empty()) {
      auto d = std::move(queued_.front());
      queued_.pop_front();
      return d;
    }
    auto d = socket_.RecvFrom(timeout);
    if (!d) return std::nullopt;
    return std::move(d->first);
  }

  // Sends `req` and waits for the answer with its transaction ID; other
  // datagrams are kept for Recv. Nothing within `timeout`: nullopt.
  std::optional<stun::Message> Transact(const stun::Message& req, Duration timeout = 2s) {
    SendRaw(req.Raw);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now());
      auto d = socket_.RecvFrom(std::max(left, Duration(1)));
      if (!d) break;
      stun::Message m;
      if (!m.Write(d->first) && m.TransactionID == req.TransactionID) return m;
      queued_.push_back(std::move(d->first));
    }
    return std::nullopt;
  }

  // A request of `method` with the setters, then the credentials.
  template <typename... S>
  stun::Message Authed(stun::Method method, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest), setters...,
                         stun::Username(user_), stun::Realm(realm_), stun::Nonce(nonce_),
                         stun::MessageIntegrity(key_)));
    return m;
  }

  // Reads the realm and nonce of a 401 or 438 challenge and derives the key.
  bool LearnChallenge(const stun::Message& challenge) {
    stun::Realm realm;
    stun::Nonce nonce;
    if (realm.GetFrom(challenge) || nonce.GetFrom(challenge)) return false;
    realm_ = realm.Value;
    nonce_ = nonce.Value;
    const std::string text = user_ + ":" + realm_ + ":" + password_;
    auto digest =
        stun::hmac::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    key_.assign(digest.begin(), digest.end());
    return true;
  }

  // The challenge, then the authenticated Allocate; the success answer.
  std::optional<stun::Message> Allocate() {
    stun::Message first;
    EXPECT_FALSE(first.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                             turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
    auto challenge = Transact(first);
    if (!challenge || !LearnChallenge(*challenge)) return std::nullopt;
    auto answer = Transact(Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
    if (!answer) return std::nullopt;
    turn::proto::RelayedAddress relayed;
    if (!relayed.GetFrom(*answer)) relayed_ = common::Addr::UDP(relayed.IP, relayed.Port);
    return answer;
  }

  common::Addr Relayed() const { return relayed_; }

  void SendIndication(const common::Addr& peer, std::span<const uint8_t> data) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                         turn::proto::PeerAddress(peer.ip, peer.port), turn::proto::Data(data)));
    SendRaw(m.Raw);
  }

  void SendChannelData(uint16_t number, std::span<const uint8_t> data) {
    turn::proto::ChannelData c;
    c.Number = number;
    c.Data = data;
    c.Encode();
    SendRaw(c.Raw);
  }

 private:
  UdpSocket socket_;
  uint16_t server_;
  std::string user_, password_, realm_, nonce_;
  std::vector<uint8_t> key_;
  common::Addr relayed_;
  std::deque<std::vector<uint8_t>> queued_;
};

}  // namespace integration
