#pragma once
// Work the authentication code hands off as a task of its own: an identity
// provider's request, a discovery, a connect to the login service, a secure
// store access. The body runs on a thread of its own, with the caller's
// engine call context (when the client layer installed a way to carry it),
// token store scope and flow-call deadline in force there, so a waiting
// caller holds no runtime thread and no bounded pool is exhausted by slow
// providers.
//
// The task always runs to its end: a caller that stops waiting only drops the
// result, so a request that was sent finishes (and a refresh stores what it
// got). An exception that escapes the body ends the task without a result;
// the failure's text is the exception's what() ("unknown exception" for
// another kind), or "the task could not be started: {reason}" when no thread
// could be made.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/runtime.hpp"

namespace vossel::auth {

// Runs a callable with the caller's call context installed. The client layer
// installs a capture once per process; it is called on the caller's thread.
using ContextRunner = std::move_only_function<void(std::move_only_function<void()>)>;
using ContextCapture = ContextRunner (*)();
// The first installation stays; later ones are ignored.
void install_request_context_capture(ContextCapture capture);

// Starts `body` on a thread of its own; `done` runs on that thread after it,
// with the failure text, or none when `body` returned. `done` runs exactly
// once, also when the thread cannot be started (then on the caller's thread).
void start_request_task(std::move_only_function<void()> body,
                        std::move_only_function<void(std::optional<std::string> failure)> done);

// Starts `work` as a task and waits for it on the calling thread.
template <class R>
std::expected<R, std::string> run_request_task(std::move_only_function<R()> work) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::optional<R> value;
    std::string failure;
  };
  auto state = std::make_shared<State>();
  start_request_task([state, work = std::move(work)]() mutable { state->value.emplace(work()); },
                     [state](std::optional<std::string> failure) {
                       std::lock_guard guard(state->lock);
                       if (failure) state->failure = std::move(*failure);
                       state->finished = true;
                       state->changed.notify_all();
                     });
  std::unique_lock guard(state->lock);
  state->changed.wait(guard, [&] { return state->finished; });
  if (!state->value) return std::unexpected(std::move(state->failure));
  return std::move(*state->value);
}

// Starts `work` as a task; the awaiting coroutine resumes on its own executor
// when the task has ended. Destroying the coroutine leaves the task running.
template <class R>
asio::awaitable<std::expected<R, std::string>> co_run_request_task(std::move_only_function<R()> work) {
  using Result = std::expected<R, std::string>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [executor, &work](auto handler) mutable {
    auto value = std::make_shared<std::optional<R>>();
    // The runtime the coroutine runs on stays in being until the task has
    // handed its result over (a task may end after the runtime's shutdown:
    // the result then waits in its stopped queue and is dropped with it).
    std::optional<base::RuntimeHandle> runtime = base::current_runtime_handle();
    start_request_task([value, work = std::move(work)]() mutable { value->emplace(work()); },
                       [executor, value, runtime = std::move(runtime),
                        handler = std::move(handler)](std::optional<std::string> failure) mutable {
                         Result result = *value ? Result(std::move(**value))
                                                : Result(std::unexpected(failure.value_or(std::string())));
                         asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                         });
                       });
  };
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiate),
                                                                                   asio::use_awaitable);
  Result result = co_await std::move(started);
  co_return result;
}

}  // namespace vossel::auth
