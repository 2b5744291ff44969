/*
 * Calls a function once per period from a coroutine on a strand until asked to stop. The ticker
 * and the coroutine share one state object, which keeps the timer and the callback alive after the
 * ticker is gone. A stop sets a flag and posts a timer cancel; when the coroutine ends, its
 * completion handler sets done and wakes those waiting in stop().
 */
#include "vossel/storage/periodic_ticker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

// The timer is only touched on the strand: the task waits on it there and a
// stop cancels it there, so the two never touch it at once.
struct PeriodicTicker::Shared {
  Shared(asio::strand<asio::any_io_executor> on, std::chrono::steady_clock::duration every, std::function<void()> call)
      : strand(std::move(on)), timer(strand), period(every), tick(std::move(call)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  std::function<void()> tick;
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  WakeAllNotification finished;
};

namespace {

asio::awaitable<void> run_ticker(std::shared_ptr<PeriodicTicker::Shared> shared) {
  auto next = std::chrono::steady_clock::now() + shared->period;
  for (;;) {
    // A cancel ends only a wait already pending; a stop made before the wait begins is seen
    // through this flag.
    if (shared->stopped.load(std::memory_order_acquire)) co_return;
    shared->timer.expires_at(next);
    std::error_code ec;
    co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A stop that raced with the expiry finds the flag set here.
    if (ec || shared->stopped.load(std::memory_order_acquire)) co_return;
    shared->tick();
    next += shared->period;
    // Keeps the beat unless a tick overran. With a period of 10 and a tick due at 100, ending at
    // 104 gives 110, but ending at 125 gives 135, so missed ticks are dropped and not run in a
    // burst.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + shared->period;
  }
}

}  // namespace

PeriodicTicker PeriodicTicker::start(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
                                     std::function<void()> tick) {
  auto shared = std::make_shared<Shared>(asio::make_strand(std::move(executor)), period, std::move(tick));
  auto task = run_ticker(shared);
  asio::co_spawn(shared->strand, std::move(task), [shared](std::exception_ptr) {
    // Set before the wake, so a woken stop() finds it true.
    shared->done.store(true, std::memory_order_release);
    shared->finished.notify_waiters();
  });
  return PeriodicTicker(std::move(shared));
}

void PeriodicTicker::request_stop() {
  shared_->stopped.store(true, std::memory_order_release);
  asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); });
}

// Asks but does not wait: a tick already running may go on after this returns.
PeriodicTicker::~PeriodicTicker() {
  if (shared_) request_stop();
}

PeriodicTicker& PeriodicTicker::operator=(PeriodicTicker&& other) noexcept {
  if (this != &other) {
    if (shared_) request_stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

asio::awaitable<void> PeriodicTicker::stop() {
  request_stop();
  for (;;) {
    // Registered before done is read, so a finish between the two still wakes the wait. If the
    // wait is cancelled, stop() returns with the task possibly still running.
    auto registration = shared_->finished.register_waiter();
    if (shared_->done.load(std::memory_order_acquire)) co_return;
    if (!co_await shared_->finished.wait(registration)) co_return;
  }
}

bool PeriodicTicker::finished() const { return shared_->done.load(std::memory_order_acquire); }

}  // namespace vossel::storage
