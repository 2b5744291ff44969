/*
 * Checks that drawing calls, made in y-down sheet coordinates, end up as the primitives, layers,
 * groups and colours of a y-up CAD scene. Each test fills a DrawingScene through its drawing
 * methods and then moves it into finish_drawing_scene, so counters such as the budget and the
 * skipped kinds have to be read before that step. Finishing yields either a scene or an error that
 * tells an empty drawing from one over its budget. The last test takes the whole path, from KiCad
 * files on disk through parsing and drawing to rendered pixels.
 */
#include "tw2/file_metadata/extractors/kicad/drawing_scene.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tw2/cad/rasterise.hpp"
#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"
#include "tw2/testing/decimal_comma_locale.hpp"

namespace tw2::file_metadata::kicad {
namespace {

// Alpha comes first in a DrawColor, followed by red, green and blue.
constexpr DrawColor kBlack{1, 0, 0, 0};
constexpr DrawColor kWhite{1, 255, 255, 255};
constexpr ViewBox kBox{0, 0, 100, 50};

// Uses up the scene it is given. It throws on an error because a helper that returns a value
// cannot use ASSERT, and reading the missing scene would be undefined.
cad::CadScene finished(DrawingScene&& s, const DrawColor& background = kWhite) {
  auto scene = finish_drawing_scene(std::move(s), kBox, background);
  if (!scene) throw std::runtime_error("scene did not finish");
  return std::move(*scene);
}

TEST(DrawingSceneTest, ShapesBecomePrimitivesOfTheirLayersWithYUp) {
  DrawingScene s(3);
  s.line(0, 10, 20, 10, 0.5, kBlack);
  s.select_layer(7);  // clamped to the last layer
  s.circle(50, 25, 5, Stroke{0, kBlack}, kBlack);
  s.polyline({{0, 0}}, false, Stroke{1, kBlack}, std::nullopt);  // a single point adds nothing
  const auto scene = finished(std::move(s));
  ASSERT_EQ(scene.primitives.size(), 3u);  // line; circle fill, circle stroke
  // Layer 2 received nothing and is left out of the names, so layer ids index the shortened list:
  // id 1 below means "Layer 3".
  EXPECT_EQ(scene.layer_names, (std::vector<std::string>{"Layer 1", "Layer 3"}));
  EXPECT_DOUBLE_EQ(scene.primitives[0].bounds.min_y, -10);
  EXPECT_EQ(scene.primitives[0].stroke.kind, cad::StrokeKind::DrawingUnits);
  EXPECT_FLOAT_EQ(scene.primitives[0].stroke.width, 0.5f);
  EXPECT_EQ(scene.primitives[1].stroke.kind, cad::StrokeKind::Fill);
  EXPECT_EQ(scene.primitives[2].stroke.kind, cad::StrokeKind::DevicePixels);  // width 0: a hairline
  // The circle's top edge is at y = 25 - 5 = 20 on the sheet, which is -20 once flipped.
  EXPECT_NEAR(scene.primitives[1].bounds.max_y, -20, 1e-9);
  EXPECT_EQ(scene.primitives[1].layer_id, 1);
  EXPECT_DOUBLE_EQ(scene.bounds.min_y, -50);  // the view box, flipped
  EXPECT_DOUBLE_EQ(scene.bounds.max_x, 100);
}

TEST(DrawingSceneTest, TranslucentColoursAreBlendedIntoTheBackground) {
  DrawingScene s(1);
  s.line(0, 0, 10, 0, 1, {0.5, 0, 0, 0});
  s.line(0, 0, 10, 0, 1, {7, 10, 20, 30});  // alpha above 1 counts as 1
  const auto scene = finished(std::move(s), {1, 200, 100, 0});
  // Half black over the background: 0.5 * 0 + 0.5 * 200 = 100 for red, and 50 for green by the
  // same sum.
  EXPECT_EQ(scene.primitives[0].colour, (cad::Rgb{100, 50, 0}));
  EXPECT_EQ(scene.primitives[1].colour, (cad::Rgb{10, 20, 30}));
  EXPECT_EQ(scene.background, (cad::Rgb{200, 100, 0}));
}

TEST(DrawingSceneTest, OpacityGroupsOpenOnlyBelowOneAndNest) {
  DrawingScene s(1);
  s.begin_opacity_group(1);  // opens nothing
  s.line(0, 0, 1, 0, 1, kBlack);
  s.end_opacity_group();
  s.begin_opacity_group(0.6);
  s.begin_opacity_group(0.5);  // nests inside the open group
  s.line(0, 0, 1, 0, 1, kBlack);
  s.end_opacity_group();
  s.line(0, 0, 1, 0, 1, kBlack);
  s.end_opacity_group();
  s.end_opacity_group();  // unmatched: ignored
  s.line(0, 0, 1, 0, 1, kBlack);
  const auto scene = finished(std::move(s));
  // Only the outer group is recorded, with its own opacity of 0.6. The inner end must not close
  // it: the line drawn after that end still belongs to it, so the group covers primitives 1 and 2.
  // The lines before and after stay outside, and group id 0 means no group.
  ASSERT_EQ(scene.groups.size(), 1u);
  EXPECT_FLOAT_EQ(scene.groups[0].opacity, 0.6f);
  EXPECT_EQ(scene.groups[0].first, 1u);
  EXPECT_EQ(scene.groups[0].count, 2u);
  EXPECT_EQ(scene.primitives[3].group_id, 0);
}

TEST(DrawingSceneTest, EvenOddPathsGroupHolesWithTheirOutline) {
  struct Case {
    const char* path;
    std::size_t fills;
  } cases[] = {
      {"M 0 0 L 10 0 L 10 10 L 0 10 Z M 2 2 L 2 8 L 8 8 L 8 2 Z", 1},  // the hole turns the other way
      {"M 0 0 L 10 0 L 10 10 L 0 10 Z M 2 2 L 8 2 L 8 8 L 2 8 Z", 2},  // same way: a second outline
      {"M 0 0 L 10 0 L 10 10 Z M 20 0 L 20 10 L 30 10 Z M 22 2 L 28 8 L 22 8 Z", 2},
  };
  // The number of primitives shows how the rings were grouped, as a hole shares the primitive of
  // its outline. In the third path three rings make two fills.
  for (const auto& c : cases) {
    DrawingScene s(1);
    s.path(c.path, std::nullopt, kBlack, true);
    EXPECT_EQ(finished(std::move(s)).primitives.size(), c.fills) << c.path;
  }
}

TEST(DrawingScenePath, CommandsAndArcs) {
  DrawingScene s(1);
  // A half circle of radius 5 above the chord from (0, 0) to (10, 0), y down.
  s.path("M0,0 A5 5 0 0 1 10 0", Stroke{0.1, kBlack}, std::nullopt, false);
  // Commas and spaces both separate numbers. The line carries on from the end of the curve, so the
  // path reaches x = 20.
  s.path("M 0 0 C 0 -10, 10 -10, 10 0 L 20 0", Stroke{0.1, kBlack}, std::nullopt, false);
  s.path("M 0 0 L 5 5 x 9 9", Stroke{0.1, kBlack}, std::nullopt, false);  // stops at the unknown command
  const auto scene = finished(std::move(s));
  ASSERT_EQ(scene.primitives.size(), 3u);
  const auto& arc = scene.primitives[0].bounds;
  EXPECT_NEAR(arc.min_x, 0, 1e-9);
  EXPECT_NEAR(arc.max_x, 10, 1e-9);
  EXPECT_NEAR(arc.max_y, 5, 0.05);  // up in the scene, control points hug the arc
  EXPECT_NEAR(arc.min_y, 0, 1e-9);
  EXPECT_DOUBLE_EQ(scene.primitives[1].bounds.max_x, 20);
  // What came before the unknown command is kept: the start point and the end of one line.
  EXPECT_EQ(scene.primitives[2].path.point_count(), 2u);
}

TEST(DrawingScenePath, NumbersIgnoreTheProcessLocale) {
  tw2::testing::DecimalCommaLocale comma;
  // Without an active decimal-comma locale the test would pass and prove nothing. Under one, a
  // parser that follows the locale would stop at the dot and read 2.5 as 2.
  ASSERT_TRUE(comma.active());
  DrawingScene s(1);
  s.path("M0.5 0 L 2.5 1.5", Stroke{0.1, kBlack}, std::nullopt, false);
  const auto scene = finished(std::move(s));
  ASSERT_EQ(scene.primitives.size(), 1u);
  EXPECT_DOUBLE_EQ(scene.primitives[0].bounds.min_x, 0.5);
  EXPECT_DOUBLE_EQ(scene.primitives[0].bounds.max_x, 2.5);
}

TEST(DrawingSceneTest, TextIsFilledGlyphsPlacedByJustification) {
  // Both letters are expected in one primitive, whose bounds are returned. The size check does not
  // stop the lambda, so at(0) is used to throw if the scene has no primitives.
  auto draw = [](std::uint8_t h_justify, bool mirrored) {
    DrawingScene s(1);
    TextStyle style;
    style.size = 5;
    style.color = kBlack;
    style.h_justify = h_justify;
    style.mirrored = mirrored;
    s.text("Ab", style, 50, 25);
    auto scene = finished(std::move(s));
    EXPECT_EQ(scene.primitives.size(), 1u);
    EXPECT_EQ(scene.primitives.at(0).stroke.kind, cad::StrokeKind::Fill);
    return scene.primitives.at(0).bounds;
  };
  // The anchor is x = 50. Justification 0 starts the text there, 2 ends it there and 1 straddles
  // it; mirroring left-justified text makes it run to the left instead. The limits allow 0.5
  // either way, a tenth of the text size.
  const auto left = draw(0, false), right = draw(2, false), centre = draw(1, false), mirrored = draw(0, true);
  EXPECT_GE(left.min_x, 49.5);
  EXPECT_LE(right.max_x, 50.5);
  EXPECT_LT(centre.min_x, 50);
  EXPECT_GT(centre.max_x, 50);
  EXPECT_LE(mirrored.max_x, 50.5);
  // Top-justified by default: the glyphs hang below the anchor, which is y = -25 in the scene.
  EXPECT_LE(left.max_y, -25 + 0.5);
  EXPECT_GT(left.max_y - left.min_y, 3);
}

TEST(DrawingSceneTest, ImagesAreCountedAndBudgetsFailAsTooComplex) {
  DrawingScene s(1);
  s.image("image/png", "AAAA", 64, 0, 0, 10, 10);
  s.image("image/png", "not base64!", 64, 0, 0, 10, 10);  // invalid: neither drawn nor counted
  EXPECT_EQ(s.skipped_kinds().at("image"), 1u);
  // A counted image adds no primitive, so a drawing made of nothing else still finishes as empty.
  EXPECT_EQ(finish_drawing_scene(std::move(s), kBox, kWhite).error(), SceneFinishError::Empty);

  DrawingScene full(1);
  // One line costs 8 units: the first fits within 10 and the second brings the total to 16. The
  // overflow then decides the error, even though the first line was within the limit.
  full.budget().set_limit(10);
  full.line(0, 0, 1, 1, 1, kBlack);
  full.line(0, 0, 1, 1, 1, kBlack);  // 16 units: over
  EXPECT_TRUE(full.overflowed());
  EXPECT_EQ(finish_drawing_scene(std::move(full), kBox, kWhite).error(), SceneFinishError::TooComplex);

  // In this mode a call is charged as usual but adds no primitive, hence 8 units used and an empty
  // scene.
  DrawingScene counting(1);
  counting.budget().count_only = true;
  counting.line(0, 0, 1, 1, 1, kBlack);
  EXPECT_EQ(counting.used_budget(), 8u);
  EXPECT_EQ(finish_drawing_scene(std::move(counting), kBox, kWhite).error(), SceneFinishError::Empty);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error, so the caller checks first that it exists.
std::string read_scene_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The demo projects drawn straight into scenes and rendered by the CAD renderer.
TEST(DrawingSceneTest, DemoBoardAndSchematicRender) {
  const std::filesystem::path board = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb";
  const std::filesystem::path schematic = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_sch";
  ASSERT_TRUE(std::filesystem::exists(board) && std::filesystem::exists(schematic))
      << "the kicad-demos package's files are missing: run scripts/bootstrap";
  // The layer count also tells the two kinds apart below: 1 picks the board's drawing function and
  // background, 11 the schematic's.
  for (const auto& [file, layers] : {std::pair{board, 1}, std::pair{schematic, 11}}) {
    const std::string text = read_scene_file(file);
    auto root = parse_kicad_sexpr({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(root) << file;
    DrawingScene s(layers);
    TextMeasurer measurer;
    auto drawn = layers == 1 ? draw_kicad_document(*root, s, measurer) : draw_kicad_schematic(*root, s);
    ASSERT_TRUE(drawn) << file;
    // The same colour must go into the scene and into the pixel comparison below; with another
    // one, bare background would count as ink.
    const DrawColor background = layers == 1 ? kBoardBackground : kWhite;
    auto scene = finish_drawing_scene(std::move(s), drawn->view, background);
    ASSERT_TRUE(scene) << file;
    EXPECT_GT(scene->primitives.size(), 100u) << file;
    // The finished scene's bounds are already y-up, so they serve as the render window without
    // another flip.
    const auto& b = scene->bounds;
    auto picture = cad::render_cad_scene(*scene, {b.min_x, b.min_y, b.max_x, b.max_y}, 400, 400, 1);
    ASSERT_TRUE(picture);
    std::size_t inked = 0;
    for (std::uint32_t y = 0; y < picture->height; ++y)
      for (std::uint32_t x = 0; x < picture->width; ++x) {
        const auto* p = picture->at(x, y);
        // Adds 1 for a pixel that differs from the background in at least one colour channel.
        inked += p[0] != background.r || p[1] != background.g || p[2] != background.b;
      }
    EXPECT_GT(inked, 1000u) << file;
  }
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
