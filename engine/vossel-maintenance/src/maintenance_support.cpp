/*
 * Gives the maintenance loops and triggered runs their logging, their detached start, a sleep that
 * reports cancellation, and thin wrappers around the store's calls. A task sleeps on the executor
 * it was spawned with, so the choice made in spawn_detached holds for its whole life.
 */
#include "maintenance_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::maintenance::detail {

void log_info(std::string message) { VOSSEL_LOG(base::kLogInfo, kMaintenanceLogTarget, message); }

void log_error(std::string message) { VOSSEL_LOG(base::kLogError, kMaintenanceLogTarget, message); }

void spawn_detached(asio::awaitable<void> task) {
  const base::RuntimeHandle handle = base::current_or_main_runtime_handle();
  // Looked up here, on the calling task, because the detached task runs later and outside the
  // caller's scope.
  auto context = storage::try_current_execution_context();
  if (!context) {
    handle.spawn(std::move(task));
    return;
  }
  // The wrapper becomes the coroutine's own executor, so its later resumptions go through it too,
  // not just its start.
  storage::ExecutionContextExecutor executor(asio::any_io_executor(handle.executor()), std::move(context));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<bool> sleep_for(Delay delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Redirected so that an aborted wait does not throw; the answer comes from the cancellation
  // state, not from this code.
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return !vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state);
}

asio::awaitable<void> evict_pass(const StoreRef& store, std::uint64_t capacity, bool commit_now,
                                 std::shared_ptr<store::EvictionProgress> progress) {
  auto evicted = co_await store->evict_oldest(capacity, commit_now, std::move(progress));
  (void)evicted;
}

asio::awaitable<std::optional<std::uint64_t>> saved_resume_point(const StoreRef& store) {
  auto point = co_await store->load_compaction_resume_point();
  if (!point) co_return std::nullopt;
  co_return *point;
}

}  // namespace vossel::maintenance::detail
