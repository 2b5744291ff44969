#include "tw2/logging/log_context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw2::logging {
namespace {

TEST(LogOperationScope, InnermostIdIsTheParentAndScopesUnwind) {
  EXPECT_FALSE(current_log_parent_id());
  {
    LogOperationScope outer("aaaaaa");
    EXPECT_EQ(current_log_parent_id(), "aaaaaa");
    {
      LogOperationScope inner("baaaaa");
      EXPECT_EQ(current_log_parent_id(), "baaaaa");
      std::optional<std::string> seen_elsewhere = "x";
      std::thread([&] { seen_elsewhere = current_log_parent_id(); }).join();
      EXPECT_FALSE(seen_elsewhere) << "the context is per thread";
    }
    EXPECT_EQ(current_log_parent_id(), "aaaaaa");
  }
  EXPECT_FALSE(current_log_parent_id());
}

TEST(TimingScope, ClosingAddsToTheScopeAndEveryEnclosingOne) {
  StatsScope outer;
  TimingScope unmarked;
  {
    StatsScope inner;
    TimingScope t = open_timing_scope();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mark_timing_scope(t);
    const auto first_mark = t.mark;
    mark_timing_scope(t);
    EXPECT_EQ(t.mark, first_mark) << "only the first mark counts";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close_timing_scope(t);
    EXPECT_EQ(inner.totals().runs.load(), 1u);
    EXPECT_GE(inner.totals().wait_us.load(), 4000u);
    EXPECT_GE(inner.totals().busy_us.load(), 4000u);
    close_timing_scope(t);
    EXPECT_EQ(inner.totals().runs.load(), 1u) << "a closed scope adds nothing again";
    unmarked = open_timing_scope();
  }
  EXPECT_EQ(outer.totals().runs.load(), 1u);
  close_timing_scope(unmarked);  // opened inside `inner`, which keeps living through the share
  EXPECT_EQ(outer.totals().runs.load(), 2u);
  EXPECT_GE(outer.totals().wait_us.load(), 4000u) << "an unmarked run adds no wait time";
}

TEST(TimingScope, WithoutAStatisticsScopeNothingIsAccumulated) {
  TimingScope t = open_timing_scope();
  EXPECT_EQ(t.stats, nullptr);
  close_timing_scope(t);  // must not crash
  SUCCEED();
}

}  // namespace
}  // namespace tw2::logging
