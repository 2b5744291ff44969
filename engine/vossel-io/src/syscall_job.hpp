#pragma once
// Runs one backend job as a syscall task on the process-wide syscall pool.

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

// An already known result, as an awaitable.
template <class T>
asio::awaitable<IoResult<T>> ready(IoResult<T> result) {
  co_return result;
}

}  // namespace vossel::io::detail
