/*
 * Exercises the permit budget that bounds the memory of writes: how bytes turn into permits, who
 * waits, and how permits return. The waiting tests spawn coroutines on a local io_context and run
 * it for short spans, so that a reservation which must wait can be seen still waiting before
 * permits are released or the budget is closed.
 */
#include "vossel/content/write_budget.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

namespace vossel::content {
namespace {

TEST(WriteBudgetTest, PermitsPerRequestAreClampedToFourAndTheWholeBudget) {
  auto budget = WriteMemoryBudget::create();
  struct Case {
    std::uint64_t bytes;
    std::size_t permits;
  };
  // A permit stands for 1024 bytes, rounded up: 4097 bytes need 5. Small requests are raised to 4,
  // even one of 0 bytes, and 1 TiB is lowered to 524288.
  const Case cases[] = {{0, 4}, {1, 4}, {1024, 4}, {4097, 5}, {262144, 256}, {1310720, 1280},
                        {std::uint64_t{1} << 40, 524288}};
  for (const auto& c : cases) EXPECT_EQ(budget->permits_for_bytes(c.bytes), c.permits) << c.bytes;
  EXPECT_EQ(budget->chunker_permits_for_bytes(1310720), 1280u);
  EXPECT_EQ(WriteMemoryBudget::process_budget()->total(), 1048576u);
}

// Waiters are served in arrival order, and a released permit wakes them.
TEST(WriteBudgetTest, WaitersAreServedInArrivalOrder) {
  auto budget = WriteMemoryBudget::create(16);  // ordinary requests up to 8 permits
  asio::io_context ctx;
  auto held = budget->try_reserve(8 * 1024);
  ASSERT_TRUE(held.has_value());
  auto second = budget->try_reserve(8 * 1024);
  ASSERT_TRUE(second.has_value());
  // Both reservations took 8 of the 16 permits, so not even the minimum of 4 is left.
  EXPECT_FALSE(budget->try_reserve(1).has_value());

  std::vector<int> order;
  std::vector<WritePermit> kept;
  // The coroutines reach their captures through this lambda object, so it must outlive them.
  // Moving the permit into `kept` stops it from going back when a coroutine ends.
  auto waiter = [&](int id, std::uint64_t bytes) -> asio::awaitable<void> {
    auto p = co_await budget->reserve(bytes);
    EXPECT_TRUE(p.has_value());
    order.push_back(id);
    kept.push_back(std::move(*p));
  };
  asio::co_spawn(ctx, waiter(1, 8 * 1024), asio::detached);
  asio::co_spawn(ctx, waiter(2, 4 * 1024), asio::detached);
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // restart.
  ctx.restart();
  held->release();
  ctx.run_for(std::chrono::milliseconds(50));
  // The 8 released permits go to the first waiter whole, which leaves nothing for the second one's
  // 4.
  EXPECT_EQ(order, (std::vector<int>{1}));
  ctx.restart();
  second->release();
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  kept.clear();
  // The waiters held 8 and 4, and 4 were free: together all 16.
  EXPECT_EQ(budget->available(), 16u);
}

// Chunker reservations share a capped part of the budget; ordinary requests
// are never queued behind them.
TEST(WriteBudgetTest, ChunkerReservationsAreCappedAndNeverBlockOrdinaryRequests) {
  auto budget = WriteMemoryBudget::create(3000);
  EXPECT_EQ(budget->chunker_cap(), 1500u);
  asio::io_context ctx;
  std::optional<WritePermit> first;
  std::optional<WritePermit> second;
  auto take = [&](std::optional<WritePermit>& into) -> asio::awaitable<void> {
    into = co_await budget->reserve_chunker(1310720);
  };
  asio::co_spawn(ctx, take(first), asio::detached);
  asio::co_spawn(ctx, take(second), asio::detached);
  ctx.run_for(std::chrono::milliseconds(50));
  // Two reservations of 1280 would fit the 3000 permits, but their 2560 exceed the cap of 1500, so
  // the second waits.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->permits(), 1280u);
  EXPECT_FALSE(second.has_value()) << "a second reservation would pass the chunker cap";

  // 1720 permits are left; the first chunker can always get a chunk's 256.
  std::vector<WritePermit> chunks;
  // Six chunks take 1536 of the 1720 permits and leave 184, although a chunker reservation is
  // waiting all the while.
  for (int i = 0; i < 6; ++i) {
    auto p = budget->try_reserve(262144);
    ASSERT_TRUE(p.has_value()) << i;
    chunks.push_back(std::move(*p));
  }
  EXPECT_EQ(budget->available(), 1720u - 6 * 256);
  chunks.clear();
  ctx.restart();
  // Destroying the first permit frees its 1280 under the cap, which lets the waiting reservation
  // through.
  first.reset();
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(second.has_value());
}

TEST(WriteBudgetTest, CloseEndsWaitsAndLaterRequests) {
  auto budget = WriteMemoryBudget::create(8);
  auto held = budget->try_reserve(4096);
  auto held_too = budget->try_reserve(4096);
  ASSERT_TRUE(held.has_value() && held_too.has_value());
  asio::io_context ctx;
  bool finished = false;
  std::optional<WritePermit> got;
  auto waiter = [&]() -> asio::awaitable<void> {
    // `got` is empty both while waiting and after a refusal; `finished` tells the two apart.
    got = co_await budget->reserve(4096);
    finished = true;
  };
  asio::co_spawn(ctx, waiter(), asio::detached);
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(finished);
  budget->close();
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(budget->try_reserve(1).has_value());
}

TEST(WriteBudgetTest, SplitPermitsGoBackSeparately) {
  auto budget = WriteMemoryBudget::create(64);
  auto whole = budget->try_reserve(32 * 1024);
  ASSERT_TRUE(whole.has_value());
  auto part = whole->split(10);
  EXPECT_EQ(part.permits(), 10u);
  EXPECT_EQ(whole->permits(), 22u);
  part.release();
  // The 32 permits never taken plus the 10 split off; the other 22 stay with `whole` until it is
  // reset.
  EXPECT_EQ(budget->available(), 42u);
  whole.reset();
  EXPECT_EQ(budget->available(), 64u);
}

}  // namespace
}  // namespace vossel::content
