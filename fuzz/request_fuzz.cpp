// Request handling as the read loop drives it, fed a sequence of datagrams
// from a few source addresses (format in request_fuzz.h): a fresh allocation
// manager per input over fake relay sockets, a fixed user, a fixed clock and
// a fixed nonce key, so allocations, permissions, channels and reservations
// are created, used and deleted, under the program's kind of relay policy
// and small quotas. The fuzzer's sanitizers and leak check do
// the checking, plus: answers are well-formed STUN or ChannelData, each
// request gets at most one answer, and everything an input made is gone once
// its manager is closed.
#include "request_fuzz.h"

#include "common/runtime.h"
#include "logging/logger.h"
#include "turn/allocation/manager.h"
#include "turn/proto/channel_data.h"
#include "turn/server/request.h"

#include <asio/experimental/append.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Logs nothing, but formats what it is given, so that formatting is fuzzed.
class FormattingLogger final : public logging::LeveledLogger {
 public:
  bool Enabled(logging::LogLevel) const override { return true; }
  void Log(logging::LogLevel, std::string_view message, const std::source_location&) override {
    volatile size_t n = message.size();
    (void)n;
  }
};

// The listening socket: keeps count of the answers and checks each.
class ListeningConn final : public common::PacketConn {
 public:
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    co_return common::ReadFromResult{0, {}, common::errUseOfClosedNetworkConn};
  }
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr&) override {
    // Answers to requests come from the handling thread; relayed data from
    // the relay loops, which get nothing from peers here.
    ++writes;
    if (!turn::proto::IsChannelData(data)) {
      thread_local stun::Message m;
      check(!m.Write(data));
      if (trace) {
        stun::ErrorCodeAttribute code;
        std::fprintf(stderr, "answer %s %d\n", m.Type.String().c_str(), code.GetFrom(m) ? 0 : int{code.Code});
      }
    }
    return {data.size(), {}};
  }
  common::Error Close() override { return {}; }
  common::Addr LocalAddr() const override { return requestfuzz::ListenAddr(); }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

  std::atomic<size_t> writes{0};
  // REQUEST_FUZZ_TRACE set: every answer's type and error code on stderr
  // (to see what a seed or a finding does).
  const bool trace = std::getenv("REQUEST_FUZZ_TRACE") != nullptr;
};

std::atomic<int> openRelays{0};

// A relay socket on no network: writes to peers vanish, and a read waits
// until the socket is closed.
class RelayConn final : public common::PacketConn, public std::enable_shared_from_this<RelayConn> {
 public:
  explicit RelayConn(common::Addr addr) : addr_(addr), timer_(common::Executor()) { ++openRelays; }
  ~RelayConn() override { --openRelays; }

  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    auto self = shared_from_this();
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (closed_) {
            asio::post(timer_.get_executor(),
                       asio::experimental::append(std::move(handler), asio::error::operation_aborted));
            return;
          }
          timer_.expires_after(std::chrono::hours(24));
          timer_.async_wait(std::move(handler));
        },
        token);
    co_return common::ReadFromResult{0, {}, common::errUseOfClosedNetworkConn};
  }
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr&) override {
    return {data.size(), {}};
  }
  common::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.cancel();
    return {};
  }
  common::Addr LocalAddr() const override { return addr_; }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

 private:
  const common::Addr addr_;
  std::mutex mu_;
  bool closed_ = false;
  asio::steady_timer timer_;
};

// Relay sockets on 192.0.2.200, at the port asked for or the next one.
class RelayGenerator final : public turn::allocation::RelayAddressGenerator {
 public:
  common::Result<turn::allocation::RelayPacketConn> AllocatePacketConn(std::string_view,
                                                                       uint16_t requestedPort) override {
    const uint16_t port = requestedPort != 0 ? requestedPort : next_++;
    const auto addr = common::Addr::UDP(common::IP::V4(192, 0, 2, 200), port);
    return turn::allocation::RelayPacketConn{std::make_shared<RelayConn>(addr), addr};
  }
  common::Result<turn::allocation::RelayConn> AllocateConn(std::string_view, uint16_t) override {
    return common::Fail(common::Error::New("no stream relays"));
  }
  common::Error Validate() override { return {}; }

 private:
  std::atomic<uint16_t> next_{49152};
};

struct Fixture {
  std::shared_ptr<logging::LeveledLogger> log = std::make_shared<FormattingLogger>();
  std::shared_ptr<ListeningConn> conn = std::make_shared<ListeningConn>();
  std::vector<uint8_t> key = requestfuzz::UserKey();
  // One per source: a nonce serves only the source it was issued to.
  std::array<std::string, 4> nonces = {requestfuzz::Nonce(0), requestfuzz::Nonce(1), requestfuzz::Nonce(2),
                                       requestfuzz::Nonce(3)};
  turn::server::AuthHandler auth = [key = key](std::string_view user, std::string_view,
                                               const common::Addr&) -> std::optional<std::vector<uint8_t>> {
    if (user != requestfuzz::kUser) return std::nullopt;
    return key;
  };
  turn::server::Scratch scratch;
  stun::Message decoded, signedMsg;
  // The program's kind of policy, so that refused peers are fuzzed too; the
  // relay IP (192.0.2.200) is one of the server's own.
  std::shared_ptr<const turn::allocation::PeerPolicy> policy = [] {
    auto p = std::make_shared<turn::allocation::PeerPolicy>(turn::allocation::PeerPolicy::WithDefaultDenyList());
    const common::IP own[] = {common::IP::V4(192, 0, 2, 200)};
    p->DenyListeningAddress(requestfuzz::ListenAddr(), own);
    return p;
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  auto manager = turn::allocation::NewManager(turn::allocation::ManagerConfig{
      .LeveledLogger = f->log,
      .RelayAddressGenerator = std::make_shared<RelayGenerator>(),
      .PeerPolicy = f->policy,
      // Small, so that inputs reach the quota.
      .Quota = std::make_shared<turn::allocation::AllocationQuota>(3, 5),
  });
  check(manager.has_value());

  turn::server::Request r{
      .Conn = f->conn,
      .SrcAddr = {},
      .Buff = {},
      .AllocationManager = *manager,
      .Nonces = &requestfuzz::Issuer(),
      .AuthHandler = &f->auth,
      .Log = f->log,
      .Realm = requestfuzz::kRealm,
      .ChannelBindTimeout = std::chrono::minutes(10),
      .Buffers = f->scratch,
  };

  // Handled on the manager's io thread, as the server does: each call made
  // from here would be posted there on its own.
  asio::post(common::IoContext(0), asio::use_future([&] {
    std::vector<uint8_t> datagram;
    size_t at = 0;
    while (at < size) {
      const uint8_t control = data[at++];
      size_t len = 0;
      if (at + 2 <= size) len = size_t{data[at]} << 8 | data[at + 1];
      at = std::min(at + 2, size);
      len = std::min(len, size - at);
      // Like the read loop's buffer: the bytes lie in storage of their own.
      datagram.assign(data + at, data + at + len);
      at += len;

      if ((control & requestfuzz::kSign) && !f->decoded.Write(datagram) &&
          !requestfuzz::Sign(f->decoded, f->signedMsg, f->nonces[control & requestfuzz::kSourceMask], f->key)) {
        datagram.assign(f->signedMsg.Raw.begin(), f->signedMsg.Raw.end());
      }
      r.SrcAddr = requestfuzz::Source(control);
      r.Buff = datagram;
      const size_t before = f->conn->writes.load();
      (void)turn::server::HandleRequest(r);
      check(f->conn->writes.load() - before <= 1);
    }

    // Everything the input made goes with its manager: the relay loops end on
    // their closed sockets and give back their references.
    check(!(*manager)->Close());
  })).get();
  std::weak_ptr<turn::allocation::Manager> weak = *manager;
  r.AllocationManager.reset();
  manager->reset();
  for (int i = 0; i < 10000 && (!weak.expired() || openRelays.load() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  check(weak.expired());
  check(openRelays.load() == 0);
  return 0;
}
