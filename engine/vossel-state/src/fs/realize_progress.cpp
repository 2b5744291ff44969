#include "vossel/state/realize_progress.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::state {

void RealizeProgress::add_file_realized(std::uint64_t bytes) {
  files_realized.fetch_add(1, std::memory_order_relaxed);
  bytes_realized.fetch_add(bytes, std::memory_order_relaxed);
}

void RealizeProgress::record_refused_rename(RefusedRename rename) {
  refused_renames.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(first_refused_lock_);
  if (!first_refused_) first_refused_ = std::move(rename);
}

std::optional<RefusedRename> RealizeProgress::first_refused_rename() const {
  std::lock_guard lock(first_refused_lock_);
  return first_refused_;
}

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
  const std::uint16_t sent = action >= 1 && action <= 4 ? action : 0;
  storage::emit_engine_event(storage::make_engine_event(
      storage::EngineEventKind::PathRealized, storage::PathRealizedEvent{storage::EventText::copy(path), size, sent, is_file}));
}

// The timer lives on a strand of the caller's executor: the ticker waits on
// it there and `stop` cancels it there, so the two never touch it at once.
struct RealizeProgressReporter::Shared {
  explicit Shared(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  storage::WakeAllNotification finished;
};

asio::awaitable<void> realize_progress_ticker(std::shared_ptr<const RealizeProgress> progress,
                                              asio::steady_timer& timer, std::chrono::steady_clock::duration interval,
                                              const std::atomic<bool>& stopped) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (stopped.load(std::memory_order_acquire)) co_return;
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A stop that raced with the expiry finds the flag set here.
    if (ec || stopped.load(std::memory_order_acquire)) co_return;
    send_realize_progress(*progress);
    // A steady rate: the next tick is planned from the last one, but a late
    // tick does not cause a burst of catch-up events.
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
  }
}

asio::awaitable<RealizeProgressReporter> report_realize_progress(std::shared_ptr<const RealizeProgress> progress,
                                                                 std::chrono::steady_clock::duration interval) {
  // Sent here rather than by the task, which a stop right after this call
  // could end before it ran.
  send_realize_progress(*progress);
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<RealizeProgressReporter::Shared>(asio::make_strand(executor));
  asio::co_spawn(
      shared->strand,
      [](std::shared_ptr<RealizeProgressReporter::Shared> s, std::shared_ptr<const RealizeProgress> p,
         std::chrono::steady_clock::duration every) -> asio::awaitable<void> {
        co_await realize_progress_ticker(std::move(p), s->timer, every, s->stopped);
      }(shared, std::move(progress), interval),
      [shared](std::exception_ptr) {
        shared->done.store(true, std::memory_order_release);
        shared->finished.notify_waiters();
      });
  co_return RealizeProgressReporter(std::move(shared));
}

void RealizeProgressReporter::request_stop() {
  shared_->stopped.store(true, std::memory_order_release);
  asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); });
}

RealizeProgressReporter::~RealizeProgressReporter() {
  if (shared_) request_stop();
}

RealizeProgressReporter& RealizeProgressReporter::operator=(RealizeProgressReporter&& other) noexcept {
  if (this != &other) {
    if (shared_) request_stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

asio::awaitable<void> RealizeProgressReporter::stop() {
  request_stop();
  for (;;) {
    auto registration = shared_->finished.register_waiter();
    if (shared_->done.load(std::memory_order_acquire)) co_return;
    if (!co_await shared_->finished.wait(registration)) co_return;
  }
}

bool RealizeProgressReporter::finished() const { return shared_->done.load(std::memory_order_acquire); }

}  // namespace vossel::state
