// The io threads: the equivalent of a language runtime that runs tasks
// (coroutines) and timer expiries.
//
// There is one asio::io_context per io thread, each run by that thread alone,
// as many as the machine has cores (at least two) unless configured. What is
// made on an io thread (a socket, a timer, a task) belongs to that thread's
// io_context unless it is given another, so the datagrams of a socket, the
// requests they carry and everything those requests create stay on one
// thread, with no hand-off between threads. What is made off the io threads
// (the program's main thread, a test) goes to io_context 0 unless placed
// explicitly with IoContext(i).
#pragma once

#include "common/error.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace common {

struct RuntimeConfig {
  // Number of io threads; 0 means one per core, at least two.
  size_t Threads = 0;
  // Wake-up coalescing; zero (the default) is off: a thread sleeps until
  // something is ready and handles it at once. Otherwise a thread under a
  // dense stream handles it in rounds this far apart, sleeping between
  // rounds so that what arrives meanwhile waits in the socket queues and is
  // handled in one wake-up (see RunCoalesced). At a steady stream of small
  // datagrams this trades up to one interval of added delay per hop for far
  // fewer wake-ups.
  std::chrono::microseconds Coalesce{0};
};

// The most a wake-up coalescing interval may be.
inline constexpr std::chrono::microseconds kMaxCoalesce{10'000};

// Sets the configuration of the io threads. Only before their first use
// (any call below); later calls fail and change nothing.
Error ConfigureRuntime(const RuntimeConfig& config);

// The io threads' count, starting them on first use.
size_t IoThreadCount();

// The io_context of io thread `index` (< IoThreadCount()).
asio::io_context& IoContext(size_t index);

// The calling io thread's io_context; io_context 0 when called off the io
// threads. Started on first use and stopped at process exit. Singletons that
// io threads touch are deliberately never destroyed, so that nothing is torn
// down under a running handler during exit.
asio::io_context& IoContext();
asio::any_io_executor Executor();

// The index of the calling io thread, or -1 off the io threads.
int CurrentIoThread();

// The io thread that owns an object (an allocation manager and all it
// holds): everything the object does runs on that thread, so its state needs
// no lock, and work for it from elsewhere is posted to Executor(). Check()
// asserts, in debug builds, that the caller is the owner; a caller off the
// io threads (a test, a program before it serves) passes, as it must not
// run at the same time as the owner's work.
class OwnerThread {
 public:
  // The calling io thread; io thread 0 off the io threads, where Executor()
  // places what is made there.
  OwnerThread();
  explicit OwnerThread(size_t index);

  size_t Index() const { return index_; }
  asio::any_io_executor Executor() const;
  void Check() const {
#ifndef NDEBUG
    checkSlow();
#endif
  }

  // Runs `f` and gives its result: at once on an io thread (which must be
  // the owner: Check), posted to the owner and waited for off the io
  // threads, so that a library caller or a test never touches the owner's
  // state beside it. On the owner this costs one thread-local read.
  template <typename F>
  auto Run(F&& f) const -> std::invoke_result_t<F&> {
    if (CurrentIoThread() >= 0) {
      Check();
      return f();
    }
    return asio::post(Executor(), asio::use_future(std::forward<F>(f))).get();
  }

 private:
  void checkSlow() const;
  size_t index_;
};

// Runs `io` as run() does, coalescing wake-ups. A wake-up that comes less
// than half an `interval` after the previous one, or finds several handlers
// ready (a dense stream), starts rounds: the thread sleeps until one interval
// after the round began and handles what is ready then, without a wake-up
// by readiness, as long as each round finds two handlers or more to run;
// then it returns to sleeping until something is ready. Sparse wake-ups
// never start rounds. A round that takes longer than the interval is
// followed at once by the next, so a saturated thread never sleeps. Timers
// and work posted from other threads wait at most one interval longer than
// without coalescing.
void RunCoalesced(asio::io_context& io, std::chrono::microseconds interval);

// Stops every io thread and joins it. Called at exit; idempotent.
void StopRuntime();

// Starts a task beside the caller, on Executor() or on `ex`. An exception
// escaping the task is a programming error: it is reported on standard
// error and the process aborts.
void Spawn(asio::awaitable<void> task);
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Runs an awaitable on Executor() and blocks the calling thread for its
// result. Never call it from an io thread (it would wait on itself).
template <typename T>
T RunSync(asio::awaitable<T> task) {
  return asio::co_spawn(Executor(), std::move(task), asio::use_future).get();
}

}  // namespace common
