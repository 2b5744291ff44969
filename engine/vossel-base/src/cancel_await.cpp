#include "vossel/base/cancel_await.hpp"

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace vossel::base {

namespace {
// The timer is touched from the coroutine and from the cancelling thread.
// Lock: `lock` guards every call on `timer`.
struct CancellableTimer {
  explicit CancellableTimer(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex lock;
  asio::steady_timer timer;
  bool cancelled = false;
};
}  // namespace

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token) {
  if (token.is_cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<CancellableTimer>(ex);
  state->timer.expires_after(duration);
  auto registration = token.on_cancel([state] {
    std::lock_guard lk(state->lock);
    state->cancelled = true;
    state->timer.cancel();
  });
  // The wait is started under the lock, so a cancel either comes first (seen
  // here) or finds the wait in place and cancels it.
  std::error_code ec;
  auto token_type = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary inside co_await: g++ 12 destroys capturing
  // temporaries of a co_await expression twice.
  auto initiation = [state](auto handler) {
    // Held on this stack, not only by this lambda: once the handler is handed
    // on, another thread may resume the coroutine and end it, freeing the
    // lambda and the coroutine's own hold, before the lock below is let go.
    const std::shared_ptr<CancellableTimer> held = state;
    std::lock_guard lk(held->lock);
    if (held->cancelled) {
      auto hex = asio::get_associated_executor(handler, held->timer.get_executor());
      asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code(asio::error::operation_aborted)); });
      return;
    }
    held->timer.async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token_type), void(std::error_code)>(initiation, token_type);
  co_return !ec && !token.is_cancelled();
}

}  // namespace vossel::base
