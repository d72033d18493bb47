#include "common/runtime.h"

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {

// The index of the io thread running on this thread; -1 elsewhere.
thread_local int currentIoThread = -1;

struct IoThread {
  // Concurrency hint 1: one thread runs this io_context, so the scheduler
  // never wakes another thread for work it queues itself. Other threads
  // may still post to it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

std::mutex configMu;
RuntimeConfig pendingConfig;
bool started = false;  // guarded by configMu

struct Runtime {
  std::vector<std::unique_ptr<IoThread>> threads;
  std::mutex mu;
  bool stopped = false;

  explicit Runtime(const RuntimeConfig& config) {
    const auto coalesce = std::clamp(config.Coalesce, std::chrono::microseconds{0}, kMaxCoalesce);
    // OpenSSL registers its exit cleanup on first use. Initialise it before
    // our own exit handler is registered so that, exit handlers running in
    // reverse order, the io threads (and their per-thread OpenSSL state) are
    // gone before OpenSSL tears down.
    OPENSSL_init_crypto(0, nullptr);
    size_t n = config.Threads;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) threads.push_back(std::make_unique<IoThread>());
    // Every io_context exists before any thread runs, so a handler may
    // reach any of them.
    for (size_t i = 0; i < n; ++i) {
      IoThread* t = threads[i].get();
      t->thread = std::thread([t, i, coalesce] {
        currentIoThread = static_cast<int>(i);
        if (coalesce.count() > 0) {
          RunCoalesced(t->io, coalesce);
        } else {
          t->io.run();
        }
      });
    }
  }

  void Stop() {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& t : threads) {
      t->guard.reset();
      t->io.stop();
    }
    for (auto& t : threads) {
      if (t->thread.get_id() == std::this_thread::get_id()) {
        t->thread.detach();  // exit() called from an io thread: it cannot join itself
      } else {
        t->thread.join();
      }
    }
  }
};

Runtime& TheRuntime() {
  static Runtime* runtime = [] {
    RuntimeConfig config;
    {
      std::lock_guard lock(configMu);
      started = true;
      config = pendingConfig;
    }
    auto* r = new Runtime(config);
    std::atexit(StopRuntime);
    return r;
  }();
  return *runtime;
}

}  // namespace

Error ConfigureRuntime(const RuntimeConfig& config) {
  std::lock_guard lock(configMu);
  if (started) return Error::New("runtime: the io threads are already running");
  pendingConfig = config;
  return {};
}

size_t IoThreadCount() { return TheRuntime().threads.size(); }

asio::io_context& IoContext(size_t index) { return TheRuntime().threads.at(index)->io; }

asio::io_context& IoContext() {
  auto& threads = TheRuntime().threads;
  return threads[currentIoThread >= 0 ? static_cast<size_t>(currentIoThread) : 0]->io;
}

asio::any_io_executor Executor() { return IoContext().get_executor(); }

int CurrentIoThread() { return currentIoThread; }

OwnerThread::OwnerThread() : index_(currentIoThread < 0 ? 0 : static_cast<size_t>(currentIoThread)) {}

OwnerThread::OwnerThread(size_t index) : index_(index) {}

asio::any_io_executor OwnerThread::Executor() const { return IoContext(index_).get_executor(); }

void OwnerThread::checkSlow() const {
  if (currentIoThread >= 0 && static_cast<size_t>(currentIoThread) != index_) {
    std::fprintf(stderr, "fatal: object owned by io thread %zu used on io thread %d\n", index_, currentIoThread);
    std::abort();
  }
}

void StopRuntime() { TheRuntime().Stop(); }

void Spawn(asio::awaitable<void> task) { Spawn(Executor(), std::move(task)); }

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "BUG: task ended with an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "BUG: task ended with an unknown exception\n");
    }
    std::abort();
  });
}

void RunCoalesced(asio::io_context& io, std::chrono::microseconds interval) {
  using Clock = std::chrono::steady_clock;
  auto lastWake = Clock::now() - interval;
  while (!io.stopped()) {
    // Asleep until something is ready: the wake-up coalescing cannot avoid.
    // None when stopped or out of work, as run() returns.
    if (io.run_one() == 0) return;
    auto round = Clock::now();
    // A round pays off only when it finds two things or more to do: a round
    // that finds one is a wake-up like any other, plus a poll. Wake-ups less
    // than half an interval apart, or several handlers ready at once,
    // promise that; a round that finds less ends the rounds.
    const bool dense = 2 * (round - lastWake) < interval;
    lastWake = round;
    size_t ran = 1 + io.poll();
    if (!dense && ran < 2) continue;
    while (!io.stopped()) {
      round += interval;
      const auto at = Clock::now();
      if (round > at) {
        std::this_thread::sleep_until(round);
      } else {
        round = at;  // behind: the next round starts now, and no debt piles up
      }
      ran = io.poll();
      if (ran < 2) break;
    }
  }
}

}  // namespace common
