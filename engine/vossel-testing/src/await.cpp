/*
 * Blocks a test until a coroutine ends, on the caller's io_context or on a new thread pool, and
 * rethrows what it threw. Past the limit both print the thread stacks; then the first throws,
 * while the second records a test failure and returns false.
 */
#include "vossel/testing/await.hpp"

namespace vossel::testing::await_detail {

void run_void(asio::io_context& ctx, asio::awaitable<void> body, std::chrono::seconds limit) {
  struct State {
    std::exception_ptr failure;
    bool finished = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  };
  // Shared with the completion handler, which can still run after a timeout has left this
  // function.
  auto state = std::make_shared<State>();
  state->work.emplace(ctx.get_executor());
  asio::co_spawn(ctx, std::move(body), [state](std::exception_ptr e) {
    state->failure = e;
    state->finished = true;
    state->work.reset();
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state->finished) {
    if (std::chrono::steady_clock::now() > deadline) {
      print_thread_stacks();
      state->work.reset();
      throw std::runtime_error("run_await: the awaited coroutine did not finish in time");
    }
    // Short slices bring control back to the deadline check while the coroutine is suspended.
    ctx.run_for(std::chrono::milliseconds(50));
    if (ctx.stopped() && !state->finished) ctx.restart();
  }
  ctx.run();  // work the coroutine left queued (detached tasks) runs to its end too
  ctx.restart();
  if (state->failure) std::rethrow_exception(state->failure);
}

bool run_void_on_pool(asio::awaitable<void> body, std::size_t threads, std::chrono::seconds limit) {
  auto pool = std::make_shared<asio::thread_pool>(threads);
  auto future = asio::co_spawn(*pool, std::move(body), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the awaited work did not finish in time";
    print_thread_stacks();
    // Destroying the pool would join its threads, and so hang on work that never ends.
    new std::shared_ptr<asio::thread_pool>(pool);  // leaked on purpose
    return false;
  }
  pool->join();
  future.get();
  return true;
}

}  // namespace vossel::testing::await_detail
