#include "common/runtime.h"

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  bool stopped = false;

  Runtime() {
    // OpenSSL registers its exit cleanup on first use. Initialise it before
    // our own exit handler is registered so that, exit handlers running in
    // reverse order, the io threads (and their per-thread OpenSSL state) are
    // gone before OpenSSL tears down.
    OPENSSL_init_crypto(0, nullptr);
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }

  void Stop() {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // exit() called from an io thread: it cannot join itself
      } else {
        t.join();
      }
    }
  }
};

Runtime& TheRuntime() {
  static Runtime* runtime = [] {
    auto* r = new Runtime();
    std::atexit(StopRuntime);
    return r;
  }();
  return *runtime;
}

}  // namespace

asio::io_context& IoContext() { return TheRuntime().io; }

asio::any_io_executor Executor() { return TheRuntime().io.get_executor(); }

void StopRuntime() { TheRuntime().Stop(); }

void Spawn(asio::awaitable<void> task) {
  asio::co_spawn(Executor(), std::move(task), [](std::exception_ptr e) {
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

}  // namespace common
