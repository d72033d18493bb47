// The process-wide io_context and its thread pool: the equivalent of a
// language runtime that runs tasks (coroutines) and timer expiries.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <utility>

namespace common {

// The shared io_context. Started on first use with one thread per core (at
// least two) and stopped at process exit. Singletons that io threads touch
// are deliberately never destroyed, so that nothing is torn down under a
// running handler during exit.
asio::io_context& IoContext();
asio::any_io_executor Executor();

// Stops the pool and joins its threads. Called at exit; idempotent.
void StopRuntime();

// Starts a task beside the caller. An exception escaping the task is a
// programming error: it is reported on standard error and the process aborts.
void Spawn(asio::awaitable<void> task);

// Runs an awaitable on the pool and blocks the calling thread for its result.
// Never call it from an io thread (it would wait on itself).
template <typename T>
T RunSync(asio::awaitable<T> task) {
  return asio::co_spawn(Executor(), std::move(task), asio::use_future).get();
}

}  // namespace common
