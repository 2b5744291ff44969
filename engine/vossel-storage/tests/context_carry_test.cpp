/*
 * Checks that an execution context attached to a coroutine stays visible to it across thread
 * changes and does not leak to the code awaiting it. The tests wrap a coroutine while a scope is
 * open, let the scope close in most cases, and then run the result on a thread pool, blocking on a
 * future for the outcome. A sampling coroutine records the context after several kinds of
 * suspension for comparison. The context must be current when carry_execution_context is called,
 * not when the work starts.
 */
#include "vossel/storage/context_carry.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

namespace vossel::storage::test {
namespace {

using Context = std::shared_ptr<ExecutionContext>;

// Records the current context at its start and after each kind of hop.
asio::awaitable<std::vector<Context>> observe_across_hops() {
  // One sample at the start plus three in each of three rounds makes 1 + 3 * 3 = 10, the size the
  // tests expect; on_pool is checked on the spot and not recorded.
  std::vector<Context> seen;
  seen.push_back(try_current_execution_context());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (int i = 0; i < 3; ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    seen.push_back(try_current_execution_context());
    // A post queues the continuation instead of running it inline, so another thread of the pool
    // may pick it up.
    co_await asio::post(ex, asio::use_awaitable);
    seen.push_back(try_current_execution_context());
    auto on_pool = co_await base::run_syscall<Context>(*base::io_pool(), [] { return try_current_execution_context(); });
    EXPECT_EQ(on_pool.value_or(nullptr), nullptr) << "pool threads have no context of their own";
    seen.push_back(try_current_execution_context());
  }
  co_return seen;
}

struct OuterResult {
  std::vector<Context> inner;
  Context after;
};

// Wraps the observation while `context` is current, then awaits it with no
// context current.
asio::awaitable<OuterResult> carry_and_await(Context context) {
  // asio awaitables start lazily, so observe_across_hops has not begun when the scope closes at
  // the end of this lambda. The wrapper therefore has to take the context at the call.
  asio::awaitable<std::vector<Context>> carried = [&] {
    ExecutionContextScope scope(context);
    return carry_execution_context(observe_across_hops());
  }();
  EXPECT_EQ(try_current_execution_context(), nullptr);
  OuterResult out;
  out.inner = co_await std::move(carried);
  out.after = try_current_execution_context();
  co_return out;
}

template <class T>
T run_on_pool(asio::thread_pool& pool, asio::awaitable<T> aw) {
  // The get blocks the calling thread and rethrows what the coroutine threw, so call this from
  // outside the pool.
  return asio::co_spawn(pool, std::move(aw), asio::use_future).get();
}

TEST(CarryExecutionContext, ContextFollowsTheWorkAcrossThreads) {
  asio::thread_pool pool(3);
  auto context = std::make_shared<ExecutionContext>();
  OuterResult result = run_on_pool(pool, carry_and_await(context));
  ASSERT_EQ(result.inner.size(), 10u);
  for (std::size_t i = 0; i < result.inner.size(); ++i) EXPECT_EQ(result.inner[i], context) << "step " << i;
  EXPECT_EQ(result.after, nullptr) << "the awaiting side does not resume inside the context";
  pool.join();
}

TEST(CarryExecutionContext, WithoutAContextTheWorkRunsUnchanged) {
  asio::thread_pool pool(2);
  auto seen = run_on_pool(pool, carry_execution_context(observe_across_hops()));
  ASSERT_EQ(seen.size(), 10u);
  for (const Context& c : seen) EXPECT_EQ(c, nullptr);
  pool.join();
}

TEST(CarryExecutionContext, SpawnedWorkKeepsTheContextOfItsCaller) {
  asio::thread_pool pool(2);
  auto context = std::make_shared<ExecutionContext>();
  asio::awaitable<std::vector<Context>> carried = [&] {
    ExecutionContextScope scope(context);
    return carry_execution_context(observe_across_hops());
  }();
  // Started from a thread with no context, as store work handed to another task.
  auto seen = asio::co_spawn(pool, std::move(carried), asio::use_future).get();
  ASSERT_EQ(seen.size(), 10u);
  for (const Context& c : seen) EXPECT_EQ(c, context);
  pool.join();
}

// Suspends first so that the exception leaves a resumed coroutine rather than its first step.
asio::awaitable<int> fails_after_a_hop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("work failed");
}

// Writes through a reference, so the target must outlive the coroutine; the test waits on the
// future before reading it.
asio::awaitable<void> note_context(Context& out) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  out = try_current_execution_context();
}

TEST(CarryExecutionContext, ValuesVoidAndFailuresPassThrough) {
  asio::thread_pool pool(2);
  auto context = std::make_shared<ExecutionContext>();
  ExecutionContextScope scope(context);

  Context noted;
  auto void_work = carry_execution_context(note_context(noted));
  auto failing = carry_execution_context(fails_after_a_hop());
  // The lambda captures nothing, so its closure may be gone before the coroutine body runs.
  auto seven = carry_execution_context([]() -> asio::awaitable<int> { co_return 7; }());

  asio::co_spawn(pool, std::move(void_work), asio::use_future).get();
  EXPECT_EQ(noted, context);
  EXPECT_EQ(asio::co_spawn(pool, std::move(seven), asio::use_future).get(), 7);
  EXPECT_THROW(asio::co_spawn(pool, std::move(failing), asio::use_future).get(), std::runtime_error);
  pool.join();
}

TEST(ExecutionContextScope, NestsAndRestores) {
  auto a = std::make_shared<ExecutionContext>();
  auto b = std::make_shared<ExecutionContext>();
  EXPECT_EQ(try_current_execution_context(), nullptr);
  {
    ExecutionContextScope outer(a);
    EXPECT_EQ(try_current_execution_context(), a);
    {
      ExecutionContextScope inner(b);
      EXPECT_EQ(try_current_execution_context(), b);
      // A null scope hides b instead of leaving it current. The two scopes in this block close in
      // reverse order, giving b and then a again.
      ExecutionContextScope none(nullptr);
      EXPECT_EQ(try_current_execution_context(), nullptr);
    }
    EXPECT_EQ(try_current_execution_context(), a);
  }
  EXPECT_EQ(try_current_execution_context(), nullptr);
}

}  // namespace
}  // namespace vossel::storage::test
