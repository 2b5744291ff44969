/*
 * Drives a PreviewProgress with a hand-set clock and records what it passes on, to pin which
 * reports are dropped, how values are clamped and how the shared cancel flag is read.
 */
#include "tw2/convert3d/preview_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tw2::convert3d {
namespace {

TEST(PreviewProgress, ThrottlesPerStageAndClamps) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<std::string, float>> seen;
  // The clock callback reads t by reference, so time stands still until the test advances it and
  // the 50 ms limit is met without sleeping.
  PreviewProgress::Clock::time_point t{};
  PreviewProgress p(cancel, [&](std::string_view s, float f) { seen.emplace_back(std::string(s), f); },
                    [&] { return t; });
  p.report_progress(ConversionStage::Load, NAN);    // emitted: first, as 0
  p.report_progress(ConversionStage::Load, 0.5f);   // same stage within 50 ms: dropped
  t += std::chrono::milliseconds(60);
  p.report_progress(ConversionStage::Load, 0.001f);  // still 0 %: dropped
  p.report_progress(ConversionStage::Load, 0.5f);    // emitted
  p.report_progress(ConversionStage::Convert, 0.5f); // stage change: always emitted
  p.report_progress(ConversionStage::Write, 7.0f);   // clamped to 1
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, float>{"reading", 0.0f}));
  EXPECT_EQ(seen[1].second, 0.5f);
  EXPECT_EQ(seen[2].first, "building");
  EXPECT_EQ(seen[3], (std::pair<std::string, float>{"writing", 1.0f}));
  EXPECT_FALSE(p.is_cancelled());
  // The flag is shared, so setting it from outside is seen at the next question.
  cancel->store(true, std::memory_order_release);
  EXPECT_TRUE(p.is_cancelled());
}

}  // namespace
}  // namespace tw2::convert3d
