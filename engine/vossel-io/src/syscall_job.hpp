#pragma once
// Runs one backend job as a syscall task on the process-wide syscall pool, or,
// for a job that mostly waits for the device to make data durable, on the
// process's sync pool.

#include <asio/awaitable.hpp>
#include <functional>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::io::detail {

inline IoError cancelled_error() {
  return IoError::fixed(IoErrorKind::Cancelled, "the caller stopped waiting for the operation");
}

// Callers pass the job from plain functions. Inside a coroutine, never build
// a capturing lambda inside a co_await expression: g++ 12 destroys such
// temporaries twice. Name the job first.
template <class T>
asio::awaitable<IoResult<T>> run_job(std::move_only_function<IoResult<T>()> job) {
  auto pool = base::io_pool();
  auto out = co_await base::run_syscall<IoResult<T>>(*pool, std::move(job));
  if (!out) co_return std::unexpected(cancelled_error());
  co_return std::move(*out);
}

// The pool of the flushes to stable storage. A flush holds its thread for
// as long as the device takes, with almost no processor time; on the I/O pool
// a burst of them (a clone syncing every file it writes) would take every
// thread and stall the reads and writes that feed them, and would cap how
// many flushes the device sees at once, which is what its throughput grows
// with. Its threads start on demand and leave when idle, as the I/O pool's.
base::SyscallPool& sync_pool();

template <class T>
asio::awaitable<IoResult<T>> run_sync_job(std::move_only_function<IoResult<T>()> job) {
  auto out = co_await base::run_syscall<IoResult<T>>(sync_pool(), std::move(job));
  if (!out) co_return std::unexpected(cancelled_error());
  co_return std::move(*out);
}

// An already known result, as an awaitable.
template <class T>
asio::awaitable<IoResult<T>> ready(IoResult<T> result) {
  co_return result;
}

}  // namespace vossel::io::detail
