#pragma once
// Runs one blocking step of the service link on the main runtime's blocking
// threads with the calling task's execution context installed there.

#include <asio/awaitable.hpp>
#include <functional>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::service_link::detail {

// `context` is installed around the step; by default the calling task's.
template <class R>
asio::awaitable<base::TaskResult<R>> run_blocking_in_context(
    std::move_only_function<R()> work,
    std::shared_ptr<storage::ExecutionContext> context = storage::try_current_execution_context()) {
  std::move_only_function<R()> job = [context = std::move(context), work = std::move(work)]() mutable -> R {
    storage::ExecutionContextScope scope(context);
    return work();
  };
  auto handle = base::main_runtime_handle();
  auto out = co_await handle.spawn_blocking<R>(std::move(job));
  co_return out;
}

}  // namespace vossel::service_link::detail
