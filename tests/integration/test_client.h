// The TURN client of turn/client, for driving the server binary in
// integration tests over UDP or over a TCP or TLS connection; a blocking TCP
// connection that writes in chosen pieces and reads whole frames; and a UDP
// echo peer.
#pragma once

#include "common/addr.h"
#include "common/ip.h"
#include "integration/process.h"
#include "stun/stun.h"
#include "support/loopback_udp.h"
#include "turn/client/client.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace integration {

using testsupport::LoopbackUdpSocket;
using Bytes = std::vector<uint8_t>;

inline common::Addr Loopback(uint16_t port) { return common::Addr::UDP(common::IP::V4(127, 0, 0, 1), port); }

// Answers every datagram with the same bytes, from a thread of its own; on
// ::1 when `ipv6`, else on 127.0.0.1.
class EchoPeer {
 public:
  explicit EchoPeer(bool ipv6 = false) : socket_(ipv6) {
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

// Tag: a TcpClient from and to ::1.
struct OverIPv6 {};

// A blocking TCP connection to 127.0.0.1 (or ::1) that writes in chosen
// pieces and reads whole frames; after StartTLS, over TLS.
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
  // Connects from and to ::1.
  TcpClient(uint16_t port, OverIPv6) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return connected_; }

  // The client's side of the connection.
  common::Addr LocalAddr() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      return common::Addr::TCP(common::IP::FromBytes(std::span<const uint8_t>(v6.sin6_addr.s6_addr, 16)),
                               ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    const uint32_t ip = ntohl(v4.sin_addr.s_addr);
    return common::Addr::TCP(common::IP::V4(static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                                            static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)),
                             ntohs(v4.sin_port));
  }
  uint16_t LocalPort() const { return LocalAddr().port; }

  // The TLS handshake on the connection, the server's chain checked against
  // the certificates of `caFile` (its name is not: the test certificate
  // names 127.0.0.1). Later reads and writes go through TLS.
  bool StartTLS(const std::string& caFile) {
    if (!connected_ || ssl_) return false;
    tlsContext_ = SSL_CTX_new(TLS_client_method());
    if (!tlsContext_ || SSL_CTX_load_verify_locations(tlsContext_, caFile.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER, nullptr);
    // A record that is not data (a TLS 1.3 session ticket) ends SSL_read
    // instead of blocking it until data comes.
    SSL_CTX_clear_mode(tlsContext_, SSL_MODE_AUTO_RETRY);
    ssl_ = SSL_new(tlsContext_);
    return ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

  bool Write(std::span<const uint8_t> b) {
    if (ssl_) return b.empty() || SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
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
      ssize_t n = 0;
      if (ssl_) {
        n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
      }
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
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (tlsContext_) SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* tlsContext_ = nullptr;
  SSL* ssl_ = nullptr;
  Bytes in_;
};

// The library's TURN client (turn/client) over UDP from a loopback socket of
// its own or over a TcpClient, which writes every message in odd-sized
// pieces; failures to build or send are test failures.
class TestClient {
 public:
  // Over UDP, to 127.0.0.1:`serverPort` (from and to ::1 when `ipv6`).
  TestClient(uint16_t serverPort, std::string user, std::string password, bool ipv6 = false)
      : transport_(serverPort, ipv6),
        client_(transport_, turn::client::Credentials(std::move(user), std::move(password))) {}
  // Over `conn`, which outlives the client.
  TestClient(TcpClient& conn, std::string user, std::string password)
      : transport_(conn), client_(transport_, turn::client::Credentials(std::move(user), std::move(password))) {}
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // The client's transport address as the server sees it.
  common::Addr Addr() const {
    if (transport_.tcp) return transport_.tcp->LocalAddr();
    return transport_.udp->Addr();
  }
  const std::string& Realm() const { return client_.Creds().Realm(); }
  std::span<const uint8_t> Key() const { return client_.Creds().Key(); }

  void SendRaw(std::span<const uint8_t> bytes) { EXPECT_FALSE(transport_.Send(bytes)); }

  // The next datagram or frame from the server that is not the answer to a
  // pending transaction, or nothing within `timeout`.
  std::optional<Bytes> Recv(Duration timeout = 2s) {
    auto d = client_.Receive(timeout);
    return d ? std::optional<Bytes>(std::move(*d)) : std::nullopt;
  }

  // Sends `req` and waits for the answer with its transaction ID; other
  // datagrams are kept for Recv. Nothing within `timeout`: nullopt.
  std::optional<stun::Message> Transact(const stun::Message& req, Duration timeout = 5s) {
    auto answer = client_.Transact(req, timeout);
    return answer ? std::optional<stun::Message>(std::move(*answer)) : std::nullopt;
  }

  // A request of `method` with the setters, then the credentials.
  template <typename... S>
  stun::Message Authed(stun::Method method, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(client_.Creds().BuildRequest(m, method, setters...));
    return m;
  }

  // Reads the realm and nonce of a 401 or 438 challenge and derives the key.
  bool LearnChallenge(const stun::Message& challenge) { return client_.Creds().Learn(challenge); }

  // The challenge, then the authenticated Allocate; the answer to it.
  std::optional<stun::Message> Allocate() {
    auto answer = client_.Allocate();
    return answer ? std::optional<stun::Message>(std::move(*answer)) : std::nullopt;
  }

  // The relayed address of the last successful Allocate.
  common::Addr Relayed() const { return client_.Relayed(); }

  void SendIndication(const common::Addr& peer, std::span<const uint8_t> data) {
    EXPECT_FALSE(client_.SendIndication(peer, data));
  }

  void SendChannelData(uint16_t number, std::span<const uint8_t> data) {
    EXPECT_FALSE(client_.SendChannelData(number, data));
  }

 private:
  // A loopback UDP socket of its own, or a TcpClient.
  struct Transport final : turn::client::Transport {
    Transport(uint16_t serverPort, bool ipv6) : server(serverPort) { udp.emplace(ipv6); }
    explicit Transport(TcpClient& conn) : tcp(&conn) {}

    common::Error Send(std::span<const uint8_t> message) override {
      const bool sent = tcp ? tcp->WriteInPieces(message) : udp->SendTo(server, message);
      return sent ? common::Error() : common::Error::New("send failed");
    }
    common::Result<size_t> Receive(std::span<uint8_t> buf, Duration timeout) override {
      auto d = tcp ? tcp->ReadFrame(timeout) : udp->Recv(timeout);
      if (!d) return common::Fail(common::Error::NewTimeout("nothing received"));
      const size_t n = std::min(d->size(), buf.size());
      std::copy_n(d->begin(), n, buf.begin());
      return n;
    }

    std::optional<LoopbackUdpSocket> udp;  // over UDP
    TcpClient* tcp = nullptr;              // over TCP
    uint16_t server = 0;
  };

  Transport transport_;
  turn::client::Client client_;
};

// True for a success response.
inline bool IsSuccess(const std::optional<stun::Message>& m) {
  return m && m->Type.Class == stun::ClassSuccessResponse;
}

}  // namespace integration
