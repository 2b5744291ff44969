/*
 * Feeds contours, opacity groups, layer names and bounds straight into a SceneBuilder, with no DXF
 * document, and checks the scene that finish_scene hands over. That call consumes the builder, so
 * primitive_count is read beforehand. The last test checks the order in which two affine
 * transforms combine.
 */
#include "tw2/cad/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tw2::cad {
namespace {

Contour square(double x, double y, double s) {
  Contour c;
  c.start = {x, y};
  c.commands = {ContourCommand::line({x + s, y}), ContourCommand::line({x + s, y + s}),
                ContourCommand::line({x, y + s})};
  c.closed = true;
  return c;
}

TEST(SceneBuilder, NonFiniteContoursAreDroppedAndFirstDrawableFixesOrigin) {
  SceneBuilder b(10);
  Contour bad = square(0, 0, 1);
  bad.commands[1].end.x = NAN;
  DrawStyle style;
  b.add_stroked_contours({bad}, style);
  EXPECT_EQ(b.primitive_count(), 0u);
  b.add_stroked_contours({bad, square(1e7, 1e7, 0.25)}, style);
  CadScene scene = std::move(b).finish_scene();
  ASSERT_EQ(scene.primitives.size(), 1u);
  const auto& p = scene.primitives[0];
  EXPECT_EQ(p.origin.x, 1e7);
  // points[2] is the x of the second point, relative to the origin. Floats near 1e7 are 1 apart,
  // so an absolute 1e7 + 0.25 would lose the quarter.
  EXPECT_FLOAT_EQ(p.path.points[2], 0.25f);  // sub-unit detail survives the f32 offsets
  EXPECT_DOUBLE_EQ(scene.bounds.max_x, 1e7 + 0.25);
}

TEST(SceneBuilder, BudgetsStopTheBuilder) {
  SceneBuilder b(1);
  DrawStyle style;
  b.add_stroked_contours({square(0, 0, 1)}, style);
  EXPECT_FALSE(b.stopped());
  b.add_stroked_contours({square(0, 0, 1)}, style);
  EXPECT_EQ(b.primitive_count(), 1u);
  EXPECT_TRUE(b.stopped());

  SceneBuilder points(1);  // 4 points allowed; a square has 4
  points.add_stroked_contours({square(0, 0, 1), square(2, 2, 1)}, style);
  EXPECT_EQ(points.primitive_count(), 1u);
  EXPECT_TRUE(points.stopped());
}

TEST(SceneBuilder, OpacityGroupsAndErase) {
  SceneBuilder b(100);
  DrawStyle style, erase;
  erase.erase = true;
  b.add_stroked_contours({square(0, 0, 1)}, erase);  // no group open: ignored
  EXPECT_EQ(b.primitive_count(), 0u);
  b.begin_opacity_group(-0.5f);
  b.end_opacity_group();  // empty: not recorded
  b.add_stroked_contours({square(0, 0, 1)}, style);
  // This group and the two below are never ended, so finish_scene meets them open and nested.
  // Opacities are forced into 0 to 1: 7 becomes 1, NaN becomes 1 and -0.5 becomes 0.
  b.begin_opacity_group(7.0f);
  b.add_stroked_contours({square(0, 0, 1)}, erase);
  b.begin_opacity_group(NAN);
  b.add_stroked_contours({square(0, 0, 1)}, style);
  b.begin_opacity_group(-0.5f);
  b.add_stroked_contours({square(0, 0, 1)}, style);
  CadScene s = std::move(b).finish_scene();
  ASSERT_EQ(s.groups.size(), 3u);
  EXPECT_EQ(s.primitives[0].group_id, 0);
  EXPECT_EQ(s.primitives[1].group_id, 1);
  EXPECT_EQ(s.primitives[1].erase, 1);
  EXPECT_EQ(s.groups[0].opacity, 1.0f);
  EXPECT_EQ(s.groups[1].opacity, 1.0f);
  EXPECT_EQ(s.groups[2].opacity, 0.0f);
  // Three primitives come before this group's own: the plain square, the erase and the square in
  // the NaN group.
  EXPECT_EQ(s.groups[2].first, 3u);
}

TEST(SceneBuilder, LayerNamesIgnoreCaseAndEmptySceneIsWhite) {
  SceneBuilder b(1);
  EXPECT_EQ(b.layer_id("0"), 0);
  EXPECT_EQ(b.layer_id("Walls"), 1);
  EXPECT_EQ(b.layer_id("WALLS"), 1);
  // A NaN coordinate, or a minimum above its maximum (2 > 1), leaves the bounds empty.
  b.extend_bounds(0, 0, NAN, 1);
  b.extend_bounds(2, 0, 1, 1);
  CadScene s = std::move(b).finish_scene();
  EXPECT_EQ(s.layer_names, (std::vector<std::string>{"0", "Walls"}));
  EXPECT_TRUE(s.bounds.empty());
  EXPECT_EQ(s.bounds.min_x, INFINITY);
  EXPECT_EQ(s.background, (Rgb{255, 255, 255}));
}

TEST(Affine2, ComposeAppliesLocalFirst) {
  // The opposite order would give x = (1 + 10) * 2 = 22.
  Affine2 t = compose_affine(Affine2::translate(10, 0), Affine2::scale(2, 3));
  Point2 p = t.apply({1, 1});
  EXPECT_DOUBLE_EQ(p.x, 12);
  EXPECT_DOUBLE_EQ(p.y, 3);
}

}  // namespace
}  // namespace tw2::cad
