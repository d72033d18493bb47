// TLS over the host's TCP connections, behind the same common::Listener and
// common::Conn interfaces as plain TCP, so that whatever serves a TCP
// connection serves a TLS one unchanged.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "common/snapshot.h"
#include "net/host_tcp.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's and Asio's types, kept out of this header's users.
typedef struct ssl_st SSL;
typedef struct bio_st BIO;
namespace asio::ssl {
class context;
}

namespace net {

// How long a client has, from the accept, to complete the TLS handshake.
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};

// The largest certificate or key file loaded: a chain of a few certificates
// takes some kilobytes.
inline constexpr size_t kMaxTLSFileSize = 1 << 20;

// Write called before the handshake completed.
inline const Error errTLSHandshakeIncomplete = Error::New("TLS handshake not complete");

// A server certificate with its key, as new TLS connections use them;
// replaceable while connections are being accepted (a renewed certificate).
//
// Connections get TLS 1.2 or 1.3 only; with TLS 1.2 only ECDHE key exchange
// with AES-GCM or ChaCha20-Poly1305 (TLS 1.3's suites all qualify). No
// renegotiation, no compression, no session resumption (no cache, no
// tickets: nothing is kept per client). Every certificate in the file is
// sent, so an intermediate chain belongs in the file after the server's own.
class TLSServerContext {
 public:
  // Loads the certificate file (PEM, the server's certificate first, then
  // its chain) and the key file (PEM, unencrypted) and checks that the key
  // belongs to the certificate. Errors name the file; they never show the
  // key. An encrypted key is refused, never asked a passphrase for. Only
  // regular files of at most kMaxTLSFileSize are read (a FIFO is refused
  // without blocking).
  static common::Result<std::shared_ptr<TLSServerContext>> Load(std::string certFile, std::string keyFile);

  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;
  ~TLSServerContext();

  // Reads both files again. On success connections accepted from then on
  // use them (those accepted before keep theirs); on failure the current
  // ones stay and the error says why, naming the file.
  Error Reload();

  // The context new connections are made with. Thread-safe.
  std::shared_ptr<asio::ssl::context> Current() const;

  // The notAfter time of the current server certificate (the first of the
  // file), for an expiry gauge; nullopt if it cannot be read. Thread-safe.
  std::optional<std::chrono::system_clock::time_point> NotAfter() const;

  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

 private:
  struct Private {};

 public:
  TLSServerContext(Private, std::string certFile, std::string keyFile, std::shared_ptr<asio::ssl::context> ctx);

 private:
  // One loaded certificate and key, replaced whole by a reload like every
  // other reloaded setting. The version is const; the SSL context in it is
  // not, since every handshake made with it uses it (OpenSSL locks what it
  // shares).
  struct Loaded {
    std::shared_ptr<asio::ssl::context> ssl;
  };

  const std::string certFile_;
  const std::string keyFile_;
  common::Snapshot<Loaded> current_;
};

// A client context for tests and tools: TLS 1.2 or 1.3; the server's
// certificate is checked against `caFile` when one is given, not at all
// otherwise.
common::Result<std::shared_ptr<asio::ssl::context>> NewTLSClientContext(const std::string& caFile = "");

// A TLS connection over a host TCP connection.
//
// OpenSSL works on memory buffers here and the TCP connection carries its
// records, so the TCP connection's rules hold: Read is awaited by one reader
// at a time; Write never waits, is safe from any thread, and is taken whole
// or refused whole (errTCPWriteQueueFull when the TCP connection's queue
// cannot take all of its records); Close from any thread ends a pending
// Read.
//
// A server-side connection runs its handshake in its first Read, so an
// accept never waits for a client; the handshake must be complete by the
// deadline given at construction, or that Read fails with a timeout. Read
// deadlines set meanwhile apply as well (the earlier one wins).
class HostTLSConn final : public common::Conn, public std::enable_shared_from_this<HostTLSConn> {
 public:
  // Null when OpenSSL cannot make the connection's state (out of memory);
  // `transport` is then left to the caller.
  static std::shared_ptr<HostTLSConn> NewServer(std::shared_ptr<HostTCPConn> transport,
                                                std::shared_ptr<asio::ssl::context> ctx,
                                                common::Deadline handshakeDeadline);
  static std::shared_ptr<HostTLSConn> NewClient(std::shared_ptr<HostTCPConn> transport,
                                                std::shared_ptr<asio::ssl::context> ctx);

  ~HostTLSConn() override;
  HostTLSConn(const HostTLSConn&) = delete;
  HostTLSConn& operator=(const HostTLSConn&) = delete;

  // Runs the handshake unless it is complete; Read calls it.
  asio::awaitable<Error> Handshake();

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  common::IoResult Write(std::span<const uint8_t> data) override;
  // Sends a close_notify when it can, then closes the TCP connection.
  Error Close() override;
  common::Addr LocalAddr() const override { return transport_->LocalAddr(); }
  common::Addr RemoteAddr() const override { return transport_->RemoteAddr(); }
  Error SetDeadline(common::Deadline t) override;
  Error SetReadDeadline(common::Deadline t) override;
  Error SetWriteDeadline(common::Deadline t) override;
  asio::any_io_executor GetExecutor() const override { return transport_->GetExecutor(); }

  // The negotiated protocol version ("TLSv1.3"), empty before the handshake.
  std::string Version() const;

 private:
  struct Private {};

 public:
  HostTLSConn(Private, std::shared_ptr<HostTCPConn> transport, std::shared_ptr<asio::ssl::context> ctx,
              SSL* ssl, common::Deadline handshakeDeadline);

 private:
  static std::shared_ptr<HostTLSConn> make(std::shared_ptr<HostTCPConn> transport,
                                           std::shared_ptr<asio::ssl::context> ctx, bool server,
                                           common::Deadline handshakeDeadline);
  Error flushLocked();
  Error applyReadDeadlineLocked();
  Error feed(size_t n);
  Error opError(std::string_view op, Error inner) const;

  const std::shared_ptr<HostTCPConn> transport_;
  const std::shared_ptr<asio::ssl::context> ctx_;  // kept while ssl_ uses it
  std::vector<uint8_t> in_;                         // records read; used by the reader only

  // Guards everything below: OpenSSL's state of one connection is used by
  // one thread at a time.
  mutable std::mutex mu_;
  SSL* const ssl_;
  BIO* rbio_ = nullptr;  // records from the peer, owned by ssl_
  BIO* wbio_ = nullptr;  // records for the peer, owned by ssl_
  std::vector<uint8_t> out_;  // records on their way to the transport
  const common::Deadline handshakeDeadline_;
  common::Deadline readDeadline_{};
  bool handshakeDone_ = false;
  bool closed_ = false;
  Error failed_;  // once set, the stream is unusable
};

// A TLS listener: a TCP listener whose connections are handed out as
// HostTLSConn at once, their handshakes running in their first Read with a
// deadline of `handshakeTimeout` from the accept.
class HostTLSListener final : public common::Listener {
 public:
  HostTLSListener(std::shared_ptr<HostTCPListener> tcp, std::shared_ptr<TLSServerContext> ctx,
                  std::chrono::nanoseconds handshakeTimeout = kTLSHandshakeTimeout);

  asio::awaitable<common::AcceptResult> Accept() override;
  Error Close() override { return tcp_->Close(); }
  common::Addr LocalAddr() const override { return tcp_->LocalAddr(); }

  const std::shared_ptr<TLSServerContext>& Context() const { return ctx_; }

 private:
  const std::shared_ptr<HostTCPListener> tcp_;
  const std::shared_ptr<TLSServerContext> ctx_;
  const std::chrono::nanoseconds handshakeTimeout_;
};

// Listens for TLS on a TCP address (network and address as for ListenTCP).
common::Result<std::shared_ptr<HostTLSListener>> ListenTLS(std::string_view network, std::string_view address,
                                                           std::shared_ptr<TLSServerContext> ctx,
                                                           std::chrono::nanoseconds handshakeTimeout =
                                                               kTLSHandshakeTimeout);

// Connects and completes the handshake (tests and tools).
asio::awaitable<common::Result<std::shared_ptr<HostTLSConn>>> DialTLS(common::Addr to,
                                                                      std::shared_ptr<asio::ssl::context> ctx);

}  // namespace net
