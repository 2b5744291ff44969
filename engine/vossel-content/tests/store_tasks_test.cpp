/*
 * Checks that a StoreTaskSet accounts for every coroutine it was given, whether or not one fails.
 * run_batches numbers the tasks across all batches, spawns every batch, and only then collects, so
 * results of different batches meet in one list. The test compares that list, the outcome and the
 * count of outstanding tasks with what went in.
 */
#include "vossel/content/store_tasks.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <algorithm>

#include "vossel/testing/test_support.hpp"

namespace vossel::content {
namespace {

using vossel::testing::run_await;

// The offset is derived from the index, so a result put together from two tasks would be noticed.
asio::awaitable<ChunkOutcome> report(std::uint64_t index, bool fail) {
  if (fail) co_return std::unexpected(StoreError::internal("chunk " + std::to_string(index) + " failed"));
  co_return ChunkStoreResult{storage::Hash32{}, index, index * 10};
}

struct BatchRun {
  std::expected<void, StoreError> outcome;
  std::vector<ChunkStoreResult> results;
  std::size_t outstanding = 0;
};

asio::awaitable<BatchRun> run_batches(std::vector<std::size_t> sizes, std::optional<std::uint64_t> failing) {
  StoreTaskSet tasks(co_await asio::this_coro::executor);
  std::uint64_t index = 0;
  for (std::size_t size : sizes) {
    std::vector<asio::awaitable<ChunkOutcome>> batch;
    // An empty `failing` equals no index, so then every task succeeds.
    for (std::size_t i = 0; i < size; ++i, ++index) batch.push_back(report(index, failing == index));
    tasks.spawn_batch(std::move(batch));
  }
  BatchRun run;
  run.outcome = co_await tasks.collect_all(run.results);
  // Read after collect_all, when nothing may be left running.
  run.outstanding = tasks.outstanding();
  co_return run;
}

// Every task of every batch (empty, single and larger ones) reports once;
// a failing one is the outcome, and the others are still collected.
TEST(StoreTaskSetTest, BatchesReportEveryTaskAndTheFirstFailure) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::optional<std::uint64_t> failing;
  };
  // In {4, 4} with 6 the third task of the second batch fails, and the other 7 must still give
  // results.
  const Case cases[] = {{{}, std::nullopt}, {{0, 1, 0}, std::nullopt}, {{3, 1, 5}, std::nullopt},
                        {{4, 4}, 6},        {{1}, 0},                    {{5}, 4}};
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t size : c.sizes) total += size;
    BatchRun run = run_await(run_batches(c.sizes, c.failing));
    EXPECT_EQ(run.outstanding, 0U);
    if (c.failing) {
      ASSERT_FALSE(run.outcome.has_value());
      EXPECT_NE(run.outcome.error().display().find("chunk " + std::to_string(*c.failing) + " failed"),
                std::string::npos);
      EXPECT_EQ(run.results.size(), total - 1);
    } else {
      EXPECT_TRUE(run.outcome.has_value());
      ASSERT_EQ(run.results.size(), total);
    }
    std::vector<std::uint64_t> seen;
    for (const auto& r : run.results) {
      EXPECT_EQ(r.offset, r.index * 10);
      seen.push_back(r.index);
    }
    // Tasks may finish in any order; sorting puts duplicates side by side for adjacent_find.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a task reported twice";
  }
}

}  // namespace
}  // namespace vossel::content
