// Large and pathological inputs, scaled so the tests stay quick: each ends
// with a picture or with its budget refusal. The full sizes run in
// bench/preview_limits_bench.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "large_inputs.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/drill.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

namespace tw2::file_metadata {
namespace {

namespace li = large_inputs;

std::span<const std::uint8_t> large_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr const char* kPixelBudgetLine =
    "[tw2-file-metadata] gerber: drawing would touch more than 128 times the picture's pixels; no picture\n";

TEST(LargeInputTest, LongRoutIsDrawnWholeInPieces) {
  // 20,000 segments of one path: five times the longest run drawn at once.
  const std::string rout = li::excellon_rout(20'000, false);
  const auto layer = gerber::read_drill_file(large_bytes(rout));
  ASSERT_EQ(layer.objects.size(), 1u);
  const auto& path = std::get<gerber::StrokeShape>(layer.objects[0].shape).path;
  auto b = gerber::layer_bounds(layer.objects);
  ASSERT_TRUE(b);
  const gerber::BoardFrame frame{b->x0, b->y0, b->x1 - b->x0, b->y1 - b->y0};
  auto coverage = gerber::rasterize_layer(layer, frame, 200, 200);
  ASSERT_TRUE(coverage);
  // The first, a middle and the last point of the path are all inked.
  for (std::size_t k : {std::size_t{0}, path.points.size() / 2, path.points.size() - 1}) {
    const auto& p = path.points[k];
    const auto x = static_cast<std::uint32_t>(std::clamp((p.x - frame.x) / frame.width * 200, 0.0, 199.0));
    const auto y = static_cast<std::uint32_t>(std::clamp((frame.y + frame.height - p.y) / frame.height * 200, 0.0, 199.0));
    EXPECT_GT(coverage->pixel(x, y)[3], 100) << "point " << k;
  }
}

TEST(LargeInputTest, CrossingPathsAreRefusedByThePixelBudget) {
  struct Case {
    const char* name;
    std::string input;
    const char* extension;
  } cases[] = {
      {"rout across the board", li::excellon_rout(100'000, true), "drl"},
      {"self-crossing region", li::gerber_region(150'000), "gbr"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto out = gerber::render_gerber_preview(large_bytes(c.input), 256, std::nullopt, c.extension);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_FALSE(out->thumbnail) << c.name;
    EXPECT_EQ(err, kPixelBudgetLine) << c.name << ": the budget is the reason given";
  }
  // The same region with few points is drawn.
  auto few = gerber::render_gerber_preview(large_bytes(li::gerber_region(50)), 256, std::nullopt, "gbr");
  ASSERT_TRUE(few);
  EXPECT_TRUE(few->thumbnail);
}

TEST(LargeInputTest, SelfCrossingZoneIsTooComplex) {
  auto crossing = kicad::extract_kicad_picture(large_bytes(li::kicad_zone(20'000)), 256);
  ASSERT_TRUE(crossing) << crossing.error().text();
  EXPECT_FALSE(crossing->thumbnail) << "over the work budget: no picture";
  // A zone of as many points that does not cross itself is drawn.
  std::string ring = "(kicad_pcb (version 20221018) (zone (net 0) (layer \"F.Cu\") (filled_polygon (layer \"F.Cu\") (pts";
  for (int i = 0; i < 20'000; ++i) {
    const double a = 2 * 3.141592653589793 * i / 20'000;
    ring += " (xy " + li::fixed3(50 + 40 * std::cos(a)) + " " + li::fixed3(50 + 40 * std::sin(a)) + ")";
  }
  ring += "))))";
  auto drawn = kicad::extract_kicad_picture(large_bytes(ring), 256);
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_TRUE(drawn->thumbnail);
}

TEST(LargeInputTest, CrossingWorkEstimate) {
  // A square crosses nothing; a bow tie crosses once; random points pass
  // any small limit at once.
  const std::vector<kicad::DrawPoint> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<kicad::DrawPoint> bow = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  EXPECT_LT(kicad::polygon_crossing_work(square, true, 1000), kicad::polygon_crossing_work(bow, true, 1000));
  li::Points p;
  std::vector<kicad::DrawPoint> random;
  for (int i = 0; i < 100'000; ++i) random.push_back({p.next(100), p.next(100)});
  EXPECT_GT(kicad::polygon_crossing_work(random, true, 1000), 1000u);
}

TEST(LargeInputTest, TreesStopAtTheirNodeLimit) {
  // Three nodes a list: just past the limit.
  std::string text = "(kicad_pcb";
  text.reserve(kicad::kMaxSexprNodes * 4);
  for (std::size_t i = 0; i < kicad::kMaxSexprNodes / 3 + 1; ++i) text += " (a b)";
  text += ")";
  auto tree = kicad::read_kicad_sexpr(large_bytes(text));
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().starts_with("more than 6000000 elements at byte ")) << tree.error();
}

}  // namespace
}  // namespace tw2::file_metadata
