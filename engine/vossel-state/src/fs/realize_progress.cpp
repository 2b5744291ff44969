#include "vossel/state/realization_progress.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

// The timer lives on a strand of the caller's executor: the ticker waits on
// it there and `stop` cancels it there, so the two never touch it at once.
struct RealizationTicker::Shared {
  explicit Shared(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  storage::WakeAllNotification finished;
};

storage::WorkingCopyUpdateProgressEvent RealizationProgress::snapshot() const {
  storage::WorkingCopyUpdateProgressEvent event;
  for (std::size_t i = 0; i < counters.size(); ++i) event.counters[i] = counters[i].load(std::memory_order_relaxed);
  event.flag = flag.load(std::memory_order_relaxed);
  return event;
}

asio::awaitable<void> realize_progress_ticker(std::shared_ptr<const RealizationProgress> progress,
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
    storage::emit_engine_event(
        storage::make_engine_event(storage::EngineEventKind::WorkingCopyUpdateProgress, progress->snapshot()));
    // A steady rate: the next tick is planned from the last one, but a late
    // tick does not cause a burst of catch-up events.
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
  }
}

asio::awaitable<RealizationTicker> RealizationTicker::start(std::shared_ptr<const RealizationProgress> progress,
                                                            std::chrono::steady_clock::duration interval) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(asio::make_strand(executor));
  asio::co_spawn(
      shared->strand,
      [](std::shared_ptr<Shared> s, std::shared_ptr<const RealizationProgress> p,
         std::chrono::steady_clock::duration every) -> asio::awaitable<void> {
        co_await realize_progress_ticker(std::move(p), s->timer, every, s->stopped);
      }(shared, std::move(progress), interval),
      [shared](std::exception_ptr) {
        shared->done.store(true, std::memory_order_release);
        shared->finished.notify_waiters();
      });
  co_return RealizationTicker(std::move(shared));
}

void RealizationTicker::request_stop() {
  shared_->stopped.store(true, std::memory_order_release);
  asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); });
}

RealizationTicker::~RealizationTicker() {
  if (shared_) request_stop();
}

asio::awaitable<void> RealizationTicker::stop() {
  request_stop();
  for (;;) {
    auto registration = shared_->finished.register_waiter();
    if (shared_->done.load(std::memory_order_acquire)) co_return;
    if (!co_await shared_->finished.wait(registration)) co_return;
  }
}

bool RealizationTicker::finished() const { return shared_->done.load(std::memory_order_acquire); }

}  // namespace vossel::state
