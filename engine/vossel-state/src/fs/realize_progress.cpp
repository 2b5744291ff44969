/*
 * Collects counts from a running realize operation and publishes them as engine events. Workers
 * add to atomic counters without a lock, and a mutex guards just the details of the first refused
 * rename. snapshot copies the counters into an event, which report_realize_progress sends once at
 * the start and then from a ticker at the given interval.
 */
#include "vossel/state/realize_progress.hpp"

#include <asio/this_coro.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

void RealizeProgress::add_file_realized(std::uint64_t bytes) {
  files_realized.fetch_add(1, std::memory_order_relaxed);
  bytes_realized.fetch_add(bytes, std::memory_order_relaxed);
}

// The counter goes up for each refusal, but the details of the first one to take the lock are kept
// and later ones dropped. The count rises before the lock is taken, so a reader can briefly see a
// count of 1 with no details yet.
void RealizeProgress::record_refused_rename(RefusedRename rename) {
  refused_renames.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(first_refused_lock_);
  if (!first_refused_) first_refused_ = std::move(rename);
}

std::optional<RefusedRename> RealizeProgress::first_refused_rename() const {
  std::lock_guard lock(first_refused_lock_);
  return first_refused_;
}

// The loads are separate and relaxed, so the fields may come from slightly different moments;
// bytes can lag behind the file count by one file.
storage::RealizeProgressEvent RealizeProgress::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  storage::RealizeProgressEvent event;
  event.files_realized = files_realized.load(relaxed);
  event.files_total = files_total.load(relaxed);
  event.deletions_realized = deletions_realized.load(relaxed);
  event.deletions_total = deletions_total.load(relaxed);
  event.merges_resolved = merges_resolved.load(relaxed);
  event.merges_conflicted = merges_conflicted.load(relaxed);
  event.bytes_realized = bytes_realized.load(relaxed);
  event.bytes_total = bytes_total.load(relaxed);
  event.producer_finished = producer_finished.load(relaxed);
  return event;
}

void send_realize_progress(const RealizeProgress& progress) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::RealizeProgress, progress.snapshot()));
}

void emit_path_realized(std::string_view path, std::uint64_t size, std::uint16_t action, bool is_file) {
  // Actions 1 to 4 pass through and anything else is sent as 0, so 5 becomes 0.
  const std::uint16_t sent = action >= 1 && action <= 4 ? action : 0;
  storage::emit_engine_event(storage::make_engine_event(
      storage::EngineEventKind::PathRealized, storage::PathRealizedEvent{storage::EventText::copy(path), size, sent, is_file}));
}

asio::awaitable<RealizeProgressReporter> report_realize_progress(std::shared_ptr<const RealizeProgress> progress,
                                                                 std::chrono::steady_clock::duration interval) {
  // Sent here rather than by the ticker, which a stop right after this call
  // could end before its first tick.
  send_realize_progress(*progress);
  auto executor = co_await asio::this_coro::executor;
  // The callback owns a share of the progress object, so the counters stay alive as long as the
  // ticker holds the callback.
  co_return storage::PeriodicTicker::start(std::move(executor), interval,
                                           [progress = std::move(progress)] { send_realize_progress(*progress); });
}

}  // namespace vossel::state
