/*
 * Carries a repository call from start to finish: write token, open, body, modified-time records,
 * flush, release and report. A writing call waits for its flush and can fail because of it, while
 * a reading call leaves the flush to a background task. The stores can also be kept open for a
 * while after the call, so that a following call may find them still there.
 */
#include "vossel/repository/call_frame.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/relay_log.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace {

// Used when retention is on but the context gives no length of its own.
constexpr std::chrono::seconds kRetentionDelay{10};

// Members are destroyed in reverse order, so the lock holds go before the stores they were taken
// from.
struct KeptStores {
  store_handles::RepositoryStores stores;
  std::optional<store_lock::StoreLockGuard> immutable_hold;
  std::optional<store_lock::StoreLockGuard> mutable_hold;
};

// Lets the stores (and so their caches' entries and locks) go after `delay`.
asio::awaitable<void> run_store_keep_alive(std::shared_ptr<KeptStores> kept, std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ignored;
  // A cancelled wait ends up in `ignored` instead of throwing, so the stores are let go on that
  // path too.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  kept.reset();
}

asio::awaitable<void> run_post_call_flush(store_handles::RepositoryStores stores, SharedWriteToken token) {
  auto flushed = co_await flush_repository_stores(std::move(stores), "Failed to flush stores to disk");
  // The call may already have returned its outcome, so a failure here can only be logged.
  if (!flushed)
    VOSSEL_LOG(base::kLogError, kCallLogTarget, "Failed to flush the stores after a call: " + flushed.error().display());
  token.reset();
}

void log_finished(std::string_view span_name, std::chrono::steady_clock::time_point start) {
  if (!base::log_enabled(base::kLogInfo)) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  base::emit_vossel_log_message(
      base::kLogInfo, kUtilLogTarget,
      "Finished command: " + std::string(span_name) + " (" + base::fixed_decimal_text(seconds, 2) + "s)");
}

}  // namespace

error_set::VosselCallError to_error_record(const CallOutcome& outcome) {
  if (outcome.ok()) return error_set::kEmptyErrorRecord;
  error_set::Trace trace;
  trace.locations = outcome.trace;
  return error_set::make_error_record(outcome.code, outcome.message.value_or(std::string()), trace);
}

// Empty means the stores are not kept. Either the context or the process-wide setting turns
// retention on, and the context's seconds count in both cases: 30 gives 30 seconds, while 0 or no
// context gives the default 10.
std::optional<std::chrono::seconds> store_retention_delay() {
  auto context = storage::try_current_execution_context();
  const bool asked = context && context->store_retention;
  if (!asked && !mutable_store::store_retain_setting()) return std::nullopt;
  const std::uint64_t seconds = context ? context->store_retention_seconds : 0;
  return seconds == 0 ? kRetentionDelay : std::chrono::seconds(seconds);
}

void start_store_keep_alive(store_handles::RepositoryStores stores, std::chrono::seconds delay) {
  auto kept = std::make_shared<KeptStores>();
  // The holds must be joined before `stores` is moved from below, as the move would leave nothing
  // to join through.
  if (!mutable_store::store_retain_setting()) {
    if (stores.immutable) kept->immutable_hold = stores.immutable->join_held_lock();
    if (stores.mutable_store) kept->mutable_hold = stores.mutable_store->join_held_lock();
  }
  kept->stores = std::move(stores);
  // Detached: a drain of the background tasks does not wait out the delay.
  base::current_or_main_runtime_handle().spawn(run_store_keep_alive(std::move(kept), delay));
}

void start_post_call_flush(store_handles::RepositoryStores stores, SharedWriteToken token) {
  base::spawn_background_task(run_post_call_flush(std::move(stores), std::move(token)));
}

// The failure text is skipped when the context says its entry point logs failures itself, but the
// outcome event goes out in every case, success included.
std::int32_t relay_call_outcome(const CallOutcome& outcome) {
  const auto context = storage::try_current_execution_context();
  if (!outcome.ok() && !(context && context->entry_logs_failure)) {
    std::vector<base::RelayTraceFrame> frames;
    frames.reserve(outcome.trace.size());
    for (const auto& frame : outcome.trace)
      frames.push_back(base::RelayTraceFrame{frame.file ? frame.file : "", frame.line, frame.column,
                                             frame.context ? std::string_view(*frame.context) : std::string_view()});
    base::emit_relay_failure(outcome.message.value_or(std::string()), frames);
  }
  storage::emit_engine_event(storage::EngineEvent{kCallOutcomeEvent, std::any(outcome)});
  return outcome.code;
}

// `span_name` is a view read again after the body has run, so its text must outlive the whole
// awaited call. A failed open skips the body, the flush and the retention, but is still logged and
// relayed like any other outcome.
asio::awaitable<CallOutcome> run_repository_call(std::string_view span_name, std::filesystem::path repository_path,
                                                 CallForm form, std::string args_debug, CallBody body) {
  const bool writing = form == CallForm::Writing;
  SharedWriteToken token;
  // Taken before the open and dropped last, so another writer waiting for this token cannot start
  // until this call has flushed and reported.
  if (writing) token = co_await acquire_repository_write_token(repository_path);
  if (base::log_enabled(base::kLogInfo)) {
    base::emit_vossel_log_message(base::kLogInfo, kUtilLogTarget, base::executing_command_log_text(span_name));
    base::emit_vossel_log_message(base::kLogInfo, kUtilLogTarget, "Command arguments: " + args_debug);
  }
  // Started after the token is acquired, so the logged duration leaves out the wait for another
  // writer but includes the open.
  const auto start = std::chrono::steady_clock::now();

  CallOutcome outcome;
  std::weak_ptr<Repository> weak;
  auto opened = co_await open_repository_for_call(token, repository_path, writing ? AccessMode::Write : AccessMode::Read);
  if (!opened) {
    outcome = outcome_of_error(opened.error());
  } else {
    SharedRepository repository = std::move(*opened);
    outcome = co_await body(repository);
    // Runs whatever the body returned.
    auto recording = write_call_modified_time_records(*repository);
    co_await std::move(recording);
    // A separate copy of the store handles, which the flush and the keep-alive can use after the
    // repository itself is released.
    auto stores = repository->record->stores;
    if (writing) {
      // A writer waits for its flush (under its token and with the handle's
      // store claims still held): a flush that fails in the background would
      // report as success writes that never reached the disk.
      auto flushing = flush_repository_stores(stores, kCallFlushContext);
      auto flushed = co_await std::move(flushing);
      if (!flushed) {
        // The body's own error is the one reported; a flush error replaces only a success.
        if (outcome.ok()) {
          outcome = outcome_of_error(flushed.error());
        } else {
          VOSSEL_LOG(base::kLogError, kCallLogTarget,
                     "Failed to flush the stores after a failed call: " + flushed.error().display());
        }
      }
    } else {
      start_post_call_flush(stores, token);
    }
    if (const auto delay = store_retention_delay()) start_store_keep_alive(stores, *delay);
    // Taken before the reset so that the release step can tell whether something still holds the
    // repository. After a failed open it stays empty and that check finds nothing.
    weak = repository;
    repository.reset();
  }
  release_repository_after_call(std::move(weak));
  log_finished(span_name, start);
  relay_call_outcome(outcome);
  token.reset();
  co_return outcome;
}

}  // namespace vossel::repository
