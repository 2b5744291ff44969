#pragma once
// Cancelling a coroutine at a chosen pause, from a test thread.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vossel/testing/await.hpp"

namespace vossel::testing {

// What a cancelled run came to. `outcome` holds the body's value only when it
// returned one; `escaped` the exception that left it instead.
template <class T>
struct CancelledRun {
  bool paused = false;  // the pause was reached and the cancellation sent
  bool ended = false;   // the body ended after it
  std::optional<T> outcome;
  std::exception_ptr escaped;
};

namespace cancel_during_detail {

template <class T>
struct State {
  asio::cancellation_signal cancel;
  std::optional<T> outcome;
  std::exception_ptr escaped;
  bool ended = false;
};

template <class Body, class T>
asio::awaitable<void> run_body(Body body, bool throw_if_cancelled, std::shared_ptr<State<T>> state) {
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  state->outcome.emplace(co_await body());
}

}  // namespace cancel_during_detail

// Runs `body()` (a callable returning asio::awaitable<T>) on a private
// io_context under a bound cancellation slot, with the coroutine's
// throw_if_cancelled set as given. Once `paused()` holds, emits a terminal
// cancellation, then waits until the body ends or `went_on()` holds: code
// that ignores the cancellation and goes on then fails at once rather than
// at the limit of the wait. Nothing waits out a fixed time: both waits run
// the context's ready handlers on this thread and check their condition
// between them (poll_until, with its limit), so the body is never resumed
// while a predicate is read. The context, with anything still pending on it,
// is gone when this returns.
template <class Body, class Paused, class WentOn = bool (*)()>
auto cancel_during(
    bool throw_if_cancelled, Body body, Paused paused, WentOn went_on = [] { return false; })
    -> CancelledRun<typename std::invoke_result_t<Body&>::value_type> {
  using T = typename std::invoke_result_t<Body&>::value_type;
  auto state = std::make_shared<cancel_during_detail::State<T>>();
  CancelledRun<T> run;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, cancel_during_detail::run_body<Body, T>(std::move(body), throw_if_cancelled, state),
                   asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                     state->escaped = e;
                     state->ended = true;
                   }));
    run.paused = poll_until(ctx, std::move(paused));
    if (run.paused) {
      state->cancel.emit(asio::cancellation_type::terminal);
      poll_until(ctx, [&] { return state->ended || went_on(); });
    }
    run.ended = state->ended;
    run.outcome = std::move(state->outcome);
    run.escaped = state->escaped;
  }
  return run;
}

}  // namespace vossel::testing
