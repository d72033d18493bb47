// Test doubles for the allocation tests: a datagram socket whose reads are
// fed by the test and whose writes are captured, a capturing logger, and a
// bounded wait.
#pragma once

#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "logging/logger.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace turn::allocation::testing {

using namespace std::chrono_literals;

using testsupport::Eventually;

struct Datagram {
  std::vector<uint8_t> bytes;
  common::Addr addr;
};

// A datagram socket on no network. Inject() queues a datagram for ReadFrom
// (cut to the reader's buffer with the short-buffer error, as the host
// socket reports it); WriteTo records what was sent.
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

  // When set, Close() leaves pending reads waiting until FailReads().
  std::atomic<bool> holdReadsOnClose{false};
  common::Error closeError;  // set before the socket is shared

  // Makes later writes fail with `err` (none: succeed again).
  void SetWriteError(common::Error err) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
  }

  // Polls its inbox: simple and free of lost wake-ups, which is all a test
  // double needs.
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override {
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
      poll.expires_after(1ms);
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

  std::atomic<int> closes{0};
  std::atomic<int> readFailures{0};

 private:
  const common::Addr local_;
  common::Error writeError_;
  std::deque<Datagram> inbox_;
  bool readsFail_ = false;
  mutable std::mutex mu_;
  std::vector<Datagram> writes_;
};

using testsupport::CapturingLogger;

}  // namespace turn::allocation::testing
