// A datagram socket on no network, for tests that drive a read loop or a
// relay loop without the OS: the test feeds its reads and inspects its writes.
#pragma once

#include "common/packet_conn.h"
#include "common/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace testsupport {

struct Datagram {
  std::vector<uint8_t> bytes;
  common::Addr addr;
};

// Inject() queues a datagram for ReadFrom, which cuts it to the reader's
// buffer with the short-buffer error, as the host socket does. WriteTo
// records what was sent, or fails once SetWriteError has set an error. Close
// makes the pending and later reads fail as on a closed socket, unless
// `holdReadsOnClose` is set; then they wait for FailReads().
class FakePacketConn : public common::PacketConn {
 public:
  explicit FakePacketConn(common::Addr local) : local_(local) {}

  void Inject(std::vector<uint8_t> bytes, common::Addr from) {
    std::lock_guard lock(mu_);
    inbox_.push_back(Datagram{std::move(bytes), from});
  }

  // Makes the pending and later reads fail, as a closed socket does.
  void FailReads() {
    std::lock_guard lock(mu_);
    readsFail_ = true;
  }

  // Makes later writes fail with `err` (none: succeed again).
  void SetWriteError(common::Error err) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
  }

  // Polls the inbox: simple and free of lost wake-ups, which is all a test
  // double needs (Asio 1.22's concurrent_channel can complete a pending
  // receive twice when it is closed).
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override {
    reads++;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (readsFail_) {
          readFailures++;
          co_return common::ReadFromResult{0, {}, common::errUseOfClosedNetworkConn};
        }
        if (!inbox_.empty()) {
          Datagram d = std::move(inbox_.front());
          inbox_.pop_front();
          const size_t n = std::min(buf.size(), d.bytes.size());
          std::copy_n(d.bytes.begin(), n, buf.begin());
          common::Error err = d.bytes.size() > buf.size() ? common::errShortBuffer : common::Error();
          co_return common::ReadFromResult{n, d.addr, err};
        }
      }
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override {
    std::lock_guard lock(mu_);
    if (writeError_) return {0, writeError_};
    writes_.push_back(Datagram{{data.begin(), data.end()}, to});
    return {data.size(), {}};
  }

  common::Error Close() override {
    closes++;
    if (!holdReadsOnClose) FailReads();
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

  std::atomic<bool> holdReadsOnClose{false};
  common::Error closeError;  // what Close returns; set it before Close can run
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};         // ReadFrom calls
  std::atomic<int> readFailures{0};  // reads failed as on a closed socket

 private:
  const common::Addr local_;
  mutable std::mutex mu_;
  std::deque<Datagram> inbox_;
  bool readsFail_ = false;
  common::Error writeError_;
  std::vector<Datagram> writes_;
};

}  // namespace testsupport
