#pragma once
// Runs one blocking job on the engine's I/O pool and waits for it without
// blocking; the wait cannot be abandoned, so buffers the job fills stay
// valid until it has ended.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

namespace vossel::mutable_store {

template <class T>
asio::awaitable<std::optional<T>> run_pool_job(std::move_only_function<T()> job) {
  auto pool = base::io_pool();
  auto out = co_await base::async_run_syscall<T>(
      *pool, std::move(job), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // An exception that escaped the job is the caller's to see; nullopt would
  // read as an ordinary empty answer.
  if (out.failure) std::rethrow_exception(out.failure);
  if (!out.value) co_return std::nullopt;
  co_return std::move(*out.value);
}

}  // namespace vossel::mutable_store
