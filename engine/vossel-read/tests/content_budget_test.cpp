/*
 * Exercises a byte budget counted in permits, from the size conversion to waiting, cancellation
 * and give-back. A request costs one permit per 1024 bytes, rounded up, with a floor of 4 and the
 * budget's total as ceiling. A reservation holds the permits and returns them when it is released
 * or destroyed, which lets the next waiter in the queue proceed. The tests with waiters run an
 * io_context by hand in short steps so they can look at the queue in between.
 */
#include "vossel/read/content_budget.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <vector>

#include "vossel/testing/test_support.hpp"

namespace vossel::read {
namespace {

TEST(ContentBudget, PermitsPerRequest) {
  struct Case {
    std::uint64_t bytes;
    std::size_t permits;
  };
  // 4097 bytes need a fifth permit, and 1 GiB reaches the cap of 1048576. The largest 64-bit size
  // must hit the cap too, so rounding up must not wrap around to a small count.
  const Case cases[] = {
      {0, 4},
      {1, 4},
      {4096, 4},
      {4097, 5},
      {262144, 256},
      {1ULL << 30, 1048576},
      {(1ULL << 30) + 1, 1048576},
      {std::numeric_limits<std::uint64_t>::max(), 1048576},
  };
  for (const auto& c : cases) EXPECT_EQ(content_permits_for_bytes(c.bytes), c.permits) << c.bytes;
  EXPECT_EQ(content_byte_budget()->total(), 1048576u);
  // A small budget never asks for more than it has.
  EXPECT_EQ(ContentByteBudget::create(16)->permits_for_bytes(1ULL << 40), 16u);
}

TEST(ContentBudget, ReservationsGiveBackWhenDroppedAndSplit) {
  auto budget = ContentByteBudget::create(64);
  auto r = testing::run_await(budget->acquire(10 * 1024));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->permits(), 10u);
  EXPECT_EQ(budget->available(), 54u);
  // Splitting moves 3 of the 10 permits to part and leaves the budget at 54; releasing part makes
  // it 57.
  ContentReservation part = r->split(3);
  EXPECT_EQ(part.permits(), 3u);
  EXPECT_EQ(r->permits(), 7u);
  part.release();
  EXPECT_EQ(budget->available(), 57u);
  r.reset();
  EXPECT_EQ(budget->available(), 64u);
}

// Requests are granted in arrival order; a request larger than the budget
// takes all of it once everything is back.
TEST(ContentBudget, WaitersAreServedInOrderAndTheWholeBudgetCanBeTaken) {
  auto budget = ContentByteBudget::create(16);
  asio::io_context io;
  std::vector<int> order;
  std::optional<ContentReservation> first;
  std::optional<ContentReservation> whole;
  std::optional<ContentReservation> small;

  // The coroutine reaches its captures through this closure and keeps slot by reference, so both
  // must outlive it.
  auto take = [&](std::uint64_t bytes, std::optional<ContentReservation>& slot, int tag) -> asio::awaitable<void> {
    auto r = co_await budget->acquire(bytes);
    order.push_back(tag);
    slot = std::move(r);
  };
  // Waiting acquisitions keep the context busy, so each step runs what is
  // ready and returns.
  auto settle = [&io] {
    // Once a context has run out of work, run_for returns at once until restart is called.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  };
  asio::co_spawn(io, take(12 * 1024, first, 1), asio::detached);
  settle();
  ASSERT_TRUE(first.has_value());
  asio::co_spawn(io, take(1ULL << 40, whole, 2), asio::detached);  // all 16
  asio::co_spawn(io, take(1, small, 3), asio::detached);           // 4 would fit now, but queues behind
  settle();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(budget->waiting(), 2u);
  EXPECT_FALSE(budget->try_acquire(1).has_value());  // nobody overtakes the queue

  first.reset();  // gives 12 back: the whole-budget request is served at once
  settle();
  ASSERT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->permits(), 16u);
  EXPECT_EQ(budget->available(), 0u);

  whole.reset();
  settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->permits(), 4u);
  EXPECT_EQ(budget->available(), 12u);
}

TEST(ContentBudget, CancelledWaiterLeavesTheQueue) {
  auto budget = ContentByteBudget::create(8);
  auto held = budget->try_acquire(8 * 1024);
  ASSERT_TRUE(held);
  asio::io_context io;
  asio::cancellation_signal signal;
  // The outer optional tells whether acquire came back at all; an empty inner one is its answer to
  // cancellation.
  std::optional<std::optional<ContentReservation>> out;
  auto take = [&]() -> asio::awaitable<void> { out.emplace(co_await budget->acquire(4096)); };
  asio::co_spawn(io, take(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(budget->waiting(), 1u);
  signal.emit(asio::cancellation_type::all);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(budget->waiting(), 0u);
  held.reset();
  // Had the cancelled request stayed queued, it would have taken 4 of these 8 permits.
  EXPECT_EQ(budget->available(), 8u);
  EXPECT_TRUE(budget->try_acquire(1).has_value());
}

TEST(ContentBudget, ProcessBudgetAcquireAndRelease) {
  // The process budget is shared by the whole test binary, so the checks compare with this count,
  // not the total.
  const std::size_t before = content_byte_budget()->available();
  {
    auto r = testing::run_await(acquire_content_bytes(262144));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->permits(), 256u);
    EXPECT_EQ(content_byte_budget()->available(), before - 256);
  }
  EXPECT_EQ(content_byte_budget()->available(), before);
}

}  // namespace
}  // namespace vossel::read
