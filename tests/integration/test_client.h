// A small TURN client, built on our own codec, for driving the server binary
// in integration tests over UDP or over a TCP connection; a blocking TCP
// connection that writes in chosen pieces and reads whole frames; and a UDP
// echo peer.
#pragma once

#include "common/addr.h"
#include "common/ip.h"
#include "integration/process.h"
#include "stun/hmac/hmac.h"
#include "stun/stun.h"
#include "support/loopback_udp.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace integration {

using testsupport::LoopbackUdpSocket;
using Bytes = std::vector<uint8_t>;

inline common::Addr Loopback(uint16_t port) { return common::Addr::UDP(common::IP::V4(127, 0, 0, 1), port); }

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

  common::Addr Addr() const { return socket_.Addr(); }
  int Echoed() const { return echoed_; }

 private:
  LoopbackUdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

// The size of the frame at the front of `b` (the client's mirror of the
// server's stream framing), or 0 while it is incomplete; -1 when `b` starts
// with neither STUN nor ChannelData.
inline long FrameSize(const Bytes& b) {
  if (b.size() < 4) return 0;
  size_t len = size_t{b[2]} << 8 | b[3];
  size_t size = 0;
  if ((b[0] & 0xC0) == 0x00) {
    size = 20 + len;
  } else if ((b[0] & 0xC0) == 0x40) {
    size = 4 + (len + 3) / 4 * 4;
  } else {
    return -1;
  }
  return b.size() >= size ? static_cast<long>(size) : 0;
}

// A blocking TCP connection to 127.0.0.1 that writes in chosen pieces and
// reads whole frames.
class TcpClient {
 public:
  // Connects from 127.0.0.`host` (a source address of its own per host).
  explicit TcpClient(uint16_t port, uint8_t host = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return connected_; }

  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool Write(std::span<const uint8_t> b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // Writes `b` in pieces whose sizes cycle through `pattern`, pausing after
  // each so that the server sees them in separate reads.
  bool WriteInPieces(std::span<const uint8_t> b, std::initializer_list<size_t> pattern = {1, 7, 3, 13, 2, 19, 5}) {
    size_t at = 0;
    for (size_t i = 0; at < b.size(); ++i) {
      size_t n = std::min(pattern.begin()[i % pattern.size()], b.size() - at);
      if (!Write(b.subspan(at, n))) return false;
      at += n;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The next whole frame, or nothing on timeout, close or garbage.
  std::optional<Bytes> ReadFrame(Duration timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      long size = FrameSize(in_);
      if (size < 0) return std::nullopt;
      if (size > 0) {
        Bytes frame(in_.begin(), in_.begin() + size);
        in_.erase(in_.begin(), in_.begin() + size);
        return frame;
      }
      if (!WaitReadable(deadline)) return std::nullopt;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.insert(in_.end(), buf, buf + n);
    }
  }

  // True when the server ends the connection within `timeout`.
  bool WaitClosedByPeer(Duration timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (WaitReadable(deadline)) {
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  Bytes in_;
};

// A TURN client with long-term credentials, over UDP from a loopback socket
// of its own or over a TcpClient (which writes every message in odd-sized
// pieces). It learns the realm and nonce from the server's first challenge;
// every request after that carries USERNAME, REALM, NONCE and
// MESSAGE-INTEGRITY.
class TestClient {
 public:
  // Over UDP, to 127.0.0.1:`serverPort`.
  TestClient(uint16_t serverPort, std::string user, std::string password)
      : server_(serverPort), user_(std::move(user)), password_(std::move(password)) {
    udp_.emplace();
  }
  // Over `conn`, which outlives the client.
  TestClient(TcpClient& conn, std::string user, std::string password)
      : tcp_(&conn), user_(std::move(user)), password_(std::move(password)) {}
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // The client's transport address as the server sees it.
  common::Addr Addr() const {
    if (tcp_) return common::Addr::TCP(common::IP::V4(127, 0, 0, 1), tcp_->LocalPort());
    return udp_->Addr();
  }
  const std::string& Realm() const { return realm_; }
  std::span<const uint8_t> Key() const { return key_; }

  void SendRaw(std::span<const uint8_t> bytes) {
    if (tcp_) {
      EXPECT_TRUE(tcp_->WriteInPieces(bytes));
    } else {
      udp_->SendTo(server_, bytes);
    }
  }

  // The next datagram or frame from the server that is not the answer to a
  // pending transaction, or nothing within `timeout`.
  std::optional<Bytes> Recv(Duration timeout = 2s) {
    if (!queued_.empty()) {
      auto d = std::move(queued_.front());
      queued_.pop_front();
      return d;
    }
    return receive(timeout);
  }

  // Sends `req` and waits for the answer with its transaction ID; other
  // datagrams are kept for Recv. Nothing within `timeout`: nullopt.
  std::optional<stun::Message> Transact(const stun::Message& req, Duration timeout = 5s) {
    SendRaw(req.Raw);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now());
      auto d = receive(std::max(left, Duration(1)));
      if (!d) break;
      stun::Message m;
      if (!m.Write(*d) && m.TransactionID == req.TransactionID) return m;
      queued_.push_back(std::move(*d));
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

  // The challenge, then the authenticated Allocate; the answer to it.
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

  // The relayed address of the last successful Allocate.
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
  std::optional<Bytes> receive(Duration timeout) {
    if (tcp_) return tcp_->ReadFrame(timeout);
    return udp_->Recv(timeout);
  }

  std::optional<LoopbackUdpSocket> udp_;  // over UDP
  TcpClient* tcp_ = nullptr;              // over TCP
  uint16_t server_ = 0;
  std::string user_, password_, realm_, nonce_;
  Bytes key_;
  common::Addr relayed_;
  std::deque<Bytes> queued_;
};

// True for a success response.
inline bool IsSuccess(const std::optional<stun::Message>& m) {
  return m && m->Type.Class == stun::ClassSuccessResponse;
}

}  // namespace integration
