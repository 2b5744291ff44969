#pragma once
// Runs one blocking job on the engine's I/O pool and waits for it without
// blocking; the wait cannot be abandoned, so the job always finishes before
// the caller goes on (its files and arguments stay consistent).

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::index {

template <class T>
asio::awaitable<io::IoResult<T>> run_io_job(std::move_only_function<io::IoResult<T>()> job) {
  auto pool = base::io_pool();
  auto out = co_await base::async_run_syscall<io::IoResult<T>>(
      *pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // An exception that escaped the job is the caller's to see, not an I/O error.
  if (out.failure) std::rethrow_exception(out.failure);
  if (!out.value)
    co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "an I/O job ended without a result"));
  co_return std::move(*out.value);
}

}  // namespace vossel::index
