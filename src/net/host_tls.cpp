#include "net/host_tls.h"

#include "common/regular_file.h"
#include "common/runtime.h"

#include <asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <utility>

namespace net {

namespace {

// TLS 1.2 suites: forward secrecy (ECDHE) with an AEAD cipher only. TLS 1.3
// has its own list, all of whose suites qualify.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Records read from the TCP connection at a time.
constexpr size_t kRecordReadSize = 16 * 1024;

// An upper bound of what TLS adds to n bytes of data: each record of at most
// 16 KiB gets a header, an explicit nonce or content type, and a tag.
size_t recordsSize(size_t n) { return n + 64 * (n / (16 * 1024) + 1); }

// The reason of OpenSSL's first queued error (never key material), and the
// queue emptied: it is per thread, and the next connection served on this
// thread must not find this one's errors.
std::string takeSSLError(int sslError) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
  if (sslError == SSL_ERROR_SYSCALL) return "unexpected end of stream";
  return fmt::format("TLS error {}", sslError);
}

std::string takeError(const std::error_code& ec) {
  std::string text = ec.message();
  ERR_clear_error();
  return text;
}

// OpenSSL asks for a passphrase on the terminal when a key is encrypted; a
// service has none, so the key is refused instead.
int noPassphrase(char*, int, int, void*) { return 0; }

common::Result<std::shared_ptr<asio::ssl::context>> newServerContext(const std::string& certFile,
                                                                     const std::string& keyFile) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return common::Fail(Error::Newf("cannot make a TLS context: {}", e.what()));
  }
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_default_passwd_cb(c, noPassphrase);
  if (SSL_CTX_set_cipher_list(c, kTLS12Ciphers) != 1) {
    return common::Fail(Error::Newf("cannot set the TLS cipher list: {}", takeSSLError(0)));
  }

  // Both files are read by us, not by OpenSSL: only regular files of a
  // bounded size, so that a FIFO given as a path cannot block the thread that
  // loads (the main thread, at start and at SIGHUP). The key's copy is wiped.
  struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
  } key, cert;
  if (Error err = common::ReadRegularFile(keyFile, kMaxTLSFileSize, key.text)) {
    return common::Fail(Error::Wrapf(err, "cannot load TLS key file \"{}\": {}", keyFile, err));
  }
  if (Error err = common::ReadRegularFile(certFile, kMaxTLSFileSize, cert.text)) {
    return common::Fail(Error::Wrapf(err, "cannot load TLS certificate file \"{}\": {}", certFile, err));
  }

  // The key first: loaded after the certificate, a key that does not match
  // would be reported as a bad key file rather than as the mismatch.
  std::error_code ec;
  ctx->use_private_key(asio::buffer(key.text), asio::ssl::context::pem, ec);
  if (ec) return common::Fail(Error::Newf("cannot load TLS key file \"{}\": {}", keyFile, takeError(ec)));
  ctx->use_certificate_chain(asio::buffer(cert.text), ec);
  if (ec) return common::Fail(Error::Newf("cannot load TLS certificate file \"{}\": {}", certFile, takeError(ec)));
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return common::Fail(
        Error::Newf("TLS key file \"{}\" does not match the certificate in \"{}\"", keyFile, certFile));
  }
  return ctx;
}

}  // namespace

// --- TLSServerContext ---------------------------------------------------------

TLSServerContext::TLSServerContext(Private, std::string certFile, std::string keyFile,
                                   std::shared_ptr<asio::ssl::context> ctx)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      current_(std::make_shared<const Loaded>(Loaded{std::move(ctx)})) {}

TLSServerContext::~TLSServerContext() = default;

common::Result<std::shared_ptr<TLSServerContext>> TLSServerContext::Load(std::string certFile, std::string keyFile) {
  auto ctx = newServerContext(certFile, keyFile);
  if (!ctx) return common::Fail(ctx.error());
  return std::make_shared<TLSServerContext>(Private{}, std::move(certFile), std::move(keyFile), std::move(*ctx));
}

Error TLSServerContext::Reload() {
  // Read and checked before the swap.
  auto ctx = newServerContext(certFile_, keyFile_);
  if (!ctx) return ctx.error();
  current_.Store(std::make_shared<const Loaded>(Loaded{std::move(*ctx)}));
  return {};
}

std::shared_ptr<asio::ssl::context> TLSServerContext::Current() const { return current_.Load()->ssl; }

std::optional<std::chrono::system_clock::time_point> TLSServerContext::NotAfter() const {
  const std::shared_ptr<asio::ssl::context> ctx = Current();
  const X509* cert = SSL_CTX_get0_certificate(ctx->native_handle());
  const ASN1_TIME* notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
  std::tm tm{};
  if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

common::Result<std::shared_ptr<asio::ssl::context>> NewTLSClientContext(const std::string& caFile) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return common::Fail(Error::Newf("cannot make a TLS context: {}", e.what()));
  }
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (!caFile.empty()) {
    std::error_code ec;
    ctx->load_verify_file(caFile, ec);
    if (ec) return common::Fail(Error::Newf("cannot load CA file \"{}\": {}", caFile, takeError(ec)));
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// --- HostTLSConn --------------------------------------------------------------

HostTLSConn::HostTLSConn(Private, std::shared_ptr<HostTCPConn> transport, std::shared_ptr<asio::ssl::context> ctx,
                         SSL* ssl, common::Deadline handshakeDeadline)
    : transport_(std::move(transport)), ctx_(std::move(ctx)), ssl_(ssl), handshakeDeadline_(handshakeDeadline) {}

HostTLSConn::~HostTLSConn() { SSL_free(ssl_); }

std::shared_ptr<HostTLSConn> HostTLSConn::make(std::shared_ptr<HostTCPConn> transport,
                                               std::shared_ptr<asio::ssl::context> ctx, bool server,
                                               common::Deadline handshakeDeadline) {
  if (!transport || !ctx) return nullptr;
  SSL* ssl = SSL_new(ctx->native_handle());
  BIO* rbio = ssl ? BIO_new(BIO_s_mem()) : nullptr;
  BIO* wbio = rbio ? BIO_new(BIO_s_mem()) : nullptr;
  if (!wbio) {
    BIO_free(rbio);
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  // An empty memory BIO asks to be retried rather than reporting its end.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  auto conn = std::make_shared<HostTLSConn>(Private{}, std::move(transport), std::move(ctx), ssl, handshakeDeadline);
  conn->rbio_ = rbio;
  conn->wbio_ = wbio;
  if (handshakeDeadline != common::Deadline{}) {
    std::lock_guard lock(conn->mu_);
    (void)conn->applyReadDeadlineLocked();
  }
  return conn;
}

std::shared_ptr<HostTLSConn> HostTLSConn::NewServer(std::shared_ptr<HostTCPConn> transport,
                                                    std::shared_ptr<asio::ssl::context> ctx,
                                                    common::Deadline handshakeDeadline) {
  return make(std::move(transport), std::move(ctx), true, handshakeDeadline);
}

std::shared_ptr<HostTLSConn> HostTLSConn::NewClient(std::shared_ptr<HostTCPConn> transport,
                                                    std::shared_ptr<asio::ssl::context> ctx) {
  return make(std::move(transport), std::move(ctx), false, common::Deadline{});
}

Error HostTLSConn::opError(std::string_view op, Error inner) const {
  return common::OpError(op, "tls", fmt::format("{}->{}", LocalAddr(), RemoteAddr()), std::move(inner));
}

// Hands the records OpenSSL produced to the TCP connection. A record that
// cannot be sent leaves a gap the peer cannot get past, so the connection is
// then broken for good (and closed, which ends its reader).
Error HostTLSConn::flushLocked() {
  const size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return {};
  if (out_.size() < pending) out_.resize(pending);
  const int n = BIO_read(wbio_, out_.data(), static_cast<int>(std::min<size_t>(pending, INT_MAX)));
  if (n <= 0) return {};
  common::IoResult res = transport_->Write(std::span<const uint8_t>(out_.data(), static_cast<size_t>(n)));
  if (!res.err) return {};
  failed_ = res.err;
  (void)transport_->Close();
  return res.err;
}

Error HostTLSConn::applyReadDeadlineLocked() {
  common::Deadline d = readDeadline_;
  if (!handshakeDone_ && handshakeDeadline_ != common::Deadline{}) {
    d = d == common::Deadline{} ? handshakeDeadline_ : std::min(d, handshakeDeadline_);
  }
  return transport_->SetReadDeadline(d);
}

Error HostTLSConn::feed(size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return opError("read", common::errUseOfClosedNetworkConn);
  if (BIO_write(rbio_, in_.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    ERR_clear_error();
    return opError("read", Error::New("out of memory"));
  }
  return {};
}

asio::awaitable<Error> HostTLSConn::Handshake() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return opError("handshake", common::errUseOfClosedNetworkConn);
      if (failed_) co_return failed_;
      if (handshakeDone_) co_return Error{};
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      const int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string reason;
      if (r != 1 && sslError != SSL_ERROR_WANT_READ) reason = takeSSLError(sslError);
      // Also sends the alert that tells a refused peer why.
      Error flushErr = flushLocked();
      if (r == 1) {
        handshakeDone_ = true;
        if (Error err = applyReadDeadlineLocked(); err && !flushErr) flushErr = err;
        co_return flushErr;
      }
      if (sslError != SSL_ERROR_WANT_READ) {
        failed_ = opError("handshake", Error::New(reason));
        co_return failed_;
      }
      if (flushErr) co_return flushErr;
    }
    if (in_.empty()) in_.resize(kRecordReadSize);
    common::IoResult res = co_await transport_->Read(in_);
    if (res.n > 0) {
      if (Error err = feed(res.n)) co_return err;
    }
    if (res.err) {
      // Ran out of time: the deadline is the handshake's (or the reader's).
      if (res.err.Is(common::errIOTimeout)) co_return opError("handshake", common::errIOTimeout);
      co_return res.err;
    }
  }
}

asio::awaitable<common::IoResult> HostTLSConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (Error err = co_await Handshake()) co_return common::IoResult{0, err};
  if (buf.empty()) co_return common::IoResult{};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return common::IoResult{0, opError("read", common::errUseOfClosedNetworkConn)};
      if (failed_) co_return common::IoResult{0, failed_};
      ERR_clear_error();
      size_t got = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      const int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string reason;
      if (r != 1 && sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_ZERO_RETURN) {
        reason = takeSSLError(sslError);
      }
      // Reading may have produced records of its own (an answer to a key
      // update, an alert).
      Error flushErr = flushLocked();
      if (r == 1) co_return common::IoResult{got, {}};
      if (sslError == SSL_ERROR_ZERO_RETURN) co_return common::IoResult{0, errTCPEOF};
      if (sslError != SSL_ERROR_WANT_READ) {
        failed_ = opError("read", Error::New(reason));
        co_return common::IoResult{0, failed_};
      }
      if (flushErr) co_return common::IoResult{0, flushErr};
    }
    if (in_.empty()) in_.resize(kRecordReadSize);
    common::IoResult res = co_await transport_->Read(in_);
    if (res.n > 0) {
      if (Error err = feed(res.n)) co_return common::IoResult{0, err};
    }
    // The peer's end of the stream without a close_notify (a truncation
    // attack matters to the application only when the length of what it
    // reads carries meaning; whole TURN frames are all a reader here takes).
    if (res.err) co_return common::IoResult{0, res.err};
  }
}

common::IoResult HostTLSConn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, opError("write", common::errUseOfClosedNetworkConn)};
  if (failed_) return {0, failed_};
  if (!handshakeDone_) return {0, opError("write", errTLSHandshakeIncomplete)};
  if (data.empty()) return {};
  // Once OpenSSL has made records of the data they must all go out, so the
  // write is refused beforehand when the TCP connection would not take them.
  // All writes to the TCP connection come through here under mu_, and its
  // queue only shrinks meanwhile.
  const size_t queued = transport_->QueuedBytes();
  if (queued > 0 && queued + recordsSize(data.size()) > HostTCPConn::kMaxQueuedBytes) {
    return {0, errTCPWriteQueueFull};
  }
  ERR_clear_error();
  size_t written = 0;
  const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
  if (r != 1) {
    failed_ = opError("write", Error::New(takeSSLError(SSL_get_error(ssl_, r))));
    (void)transport_->Close();
    return {0, failed_};
  }
  if (Error err = flushLocked()) return {0, err};
  return {data.size(), {}};
}

Error HostTLSConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return opError("close", common::errUseOfClosedNetworkConn);
    closed_ = true;
    if (handshakeDone_ && !failed_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
      (void)flushLocked();
    }
  }
  Error err = transport_->Close();
  // Closed already by a failed flush: this close still succeeded.
  if (err && err.Is(common::errUseOfClosedNetworkConn)) return {};
  return err;
}

Error HostTLSConn::SetReadDeadline(common::Deadline t) {
  std::lock_guard lock(mu_);
  readDeadline_ = t;
  return applyReadDeadlineLocked();
}

Error HostTLSConn::SetWriteDeadline(common::Deadline t) { return transport_->SetWriteDeadline(t); }

Error HostTLSConn::SetDeadline(common::Deadline t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

std::string HostTLSConn::Version() const {
  std::lock_guard lock(mu_);
  return handshakeDone_ ? SSL_get_version(ssl_) : "";
}

// --- HostTLSListener ------------------------------------------------------------

HostTLSListener::HostTLSListener(std::shared_ptr<HostTCPListener> tcp, std::shared_ptr<TLSServerContext> ctx,
                                 std::chrono::nanoseconds handshakeTimeout)
    : tcp_(std::move(tcp)), ctx_(std::move(ctx)), handshakeTimeout_(handshakeTimeout) {}

asio::awaitable<common::AcceptResult> HostTLSListener::Accept() {
  for (;;) {
    common::AcceptResult res = co_await tcp_->Accept();
    if (res.err) co_return res;
    auto tcp = std::dynamic_pointer_cast<HostTCPConn>(res.conn);
    const auto deadline = common::Clock::now() + std::chrono::duration_cast<common::Clock::duration>(handshakeTimeout_);
    if (auto conn = HostTLSConn::NewServer(tcp, ctx_->Current(), deadline)) {
      co_return common::AcceptResult{std::move(conn), {}};
    }
    // No memory for this connection's TLS state: drop it, keep accepting.
    (void)res.conn->Close();
  }
}

common::Result<std::shared_ptr<HostTLSListener>> ListenTLS(std::string_view network, std::string_view address,
                                                           std::shared_ptr<TLSServerContext> ctx,
                                                           std::chrono::nanoseconds handshakeTimeout) {
  if (!ctx) return common::Fail(Error::New("listen tls: no TLS context"));
  auto tcp = ListenTCP(network, address);
  if (!tcp) return common::Fail(tcp.error());
  return std::make_shared<HostTLSListener>(std::move(*tcp), std::move(ctx), handshakeTimeout);
}

asio::awaitable<common::Result<std::shared_ptr<HostTLSConn>>> DialTLS(common::Addr to,
                                                                      std::shared_ptr<asio::ssl::context> ctx) {
  auto tcp = co_await DialTCP(to);
  if (!tcp) co_return common::Fail(tcp.error());
  auto conn = HostTLSConn::NewClient(*tcp, std::move(ctx));
  if (!conn) {
    (void)(*tcp)->Close();
    co_return common::Fail(Error::Newf("dial tls {}: cannot make the TLS state", to));
  }
  if (Error err = co_await conn->Handshake()) {
    (void)conn->Close();
    co_return common::Fail(err);
  }
  co_return conn;
}

}  // namespace net
