/*
 * Checks how Gerber segments and apertures become shapes, at two levels. The first tests call the
 * geometry functions directly: resolve_arc decides between an arc, a line and nothing,
 * arc_to_cubics adds an arc to a PathBuilder, and finish hands over the path or refuses it. The
 * later tests wrap statements with `mm`, pass them to interpret_gerber_file and measure the
 * bounds, fill rules, polarity and order of the objects. Paths hold single precision while the
 * geometry works in double, so sizes are compared with a tolerance.
 */
#include "tw2/file_metadata/extractors/gerber/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

namespace tw2::file_metadata::gerber {
namespace {

using K = ResolvedSegment::Kind;
constexpr double kPi = std::numbers::pi;
// The layer's wording for an arc that resolve_arc marks as a misfit.
constexpr const char* kMisfit = "an arc centre that does not fit its end points; drawn best effort";

TEST(GerberArcTest, QuadrantModes) {
  auto ccw = resolve_arc({1, 0}, {0, 1}, -1, 0, Interpolation::counter_clockwise, QuadrantMode::multi, false, 1e-6);
  ASSERT_EQ(ccw.kind, K::arc);
  // The offset counts from the start point: (1, 0) plus (-1, 0) puts the centre at the origin.
  EXPECT_EQ(ccw.arc.centre, (Point{0, 0}));
  EXPECT_DOUBLE_EQ(ccw.arc.sweep, kPi / 2);
  // A cubic covers at most a quarter turn, so this arc needs one and the full circle below needs
  // four.
  EXPECT_EQ(arc_cubic_count(ccw.arc), 1u);

  auto full = resolve_arc({1, 0}, {1, 0}, -1, 0, Interpolation::clockwise, QuadrantMode::multi, true, 1e-6);
  ASSERT_EQ(full.kind, K::arc);
  // Equal end points in multi-quadrant mode mean a full circle. The sign of the sweep carries the
  // direction, negative for clockwise.
  EXPECT_DOUBLE_EQ(full.arc.sweep, -2 * kPi);
  EXPECT_EQ(arc_cubic_count(full.arc), 4u);

  auto single = resolve_arc({0, 0}, {1, 1}, 1, 0, Interpolation::clockwise, QuadrantMode::single, false, 1e-6);
  ASSERT_EQ(single.kind, K::arc);
  // Single-quadrant offsets leave the sign open, so (1, 0) and (-1, 0) are both tried. Around (1,
  // 0) the path turns clockwise from 180 to 90 degrees, and both radii are 1.
  EXPECT_EQ(single.arc.centre, (Point{1, 0}));
  EXPECT_FALSE(single.misfit);
  // Counter-clockwise: the candidate centre (-1, 0) turns less than 90
  // degrees, so it wins over better-fitting radii.
  auto other_way = resolve_arc({0, 0}, {1, 1}, 1, 0, Interpolation::counter_clockwise, QuadrantMode::single, false, 1e-6);
  ASSERT_EQ(other_way.kind, K::arc);
  // Seen from (-1, 0) the start lies at 0 degrees and the end at about 26.6, a short turn although
  // the radii are 1 and about 2.24. Around (1, 0) the radii agree, but the turn would be 270
  // degrees.
  EXPECT_EQ(other_way.arc.centre, (Point{-1, 0}));
  EXPECT_FALSE(other_way.misfit);
  // Every candidate turns more than 90 degrees: the best is drawn, with the note.
  auto wrong_way = resolve_arc({0, 0}, {10, 0}, 1, 0, Interpolation::clockwise, QuadrantMode::single, false, 1e-6);
  ASSERT_EQ(wrong_way.kind, K::arc);
  // Around (1, 0), for example, the arc turns 180 degrees and its radii are 1 and 9.
  EXPECT_TRUE(wrong_way.misfit);

  // Equal end points draw nothing in single-quadrant mode, where a full circle cannot be
  // expressed.
  EXPECT_EQ(resolve_arc({0, 0}, {0, 0}, 1, 0, Interpolation::clockwise, QuadrantMode::single, true, 1e-6).kind,
            K::nothing);
  auto through = resolve_arc({0, 0}, {2, 0}, 4, 0, Interpolation::clockwise, QuadrantMode::multi, false, 1e-6);
  // Both ends lie at 180 degrees as seen from (4, 0), so there is no angle to sweep and a straight
  // line stands in for the arc.
  EXPECT_EQ(through.kind, K::line);  // centre in line with both ends, same side
  EXPECT_TRUE(through.misfit);
  EXPECT_EQ(resolve_arc({0, 0}, {1, 1}, 1, 0, Interpolation::linear, QuadrantMode::multi, false, 1e-6).kind, K::line);

  // No quadrant mode, centre 0.1 mm off a 1 mm radius: spiral, no message.
  auto spiral = resolve_arc({1, 0}, {0, 1}, -1.1, 0, Interpolation::counter_clockwise, QuadrantMode::not_set, false, 1e-6);
  ASSERT_EQ(spiral.kind, K::arc);
  EXPECT_FALSE(spiral.misfit);
  // The centre stays where the offset puts it; the radius runs from 1.1 at the start to about
  // 1.005 at the end.
  EXPECT_NEAR(spiral.arc.centre.x, -0.1, 1e-12);
}

TEST(GerberArcTest, CubicsEndExactlyAtTheEndPoint) {
  Arc arc{{0, 0}, 1, 1.2, 0, kPi};
  PathBuilder b;
  b.move_to(1, 0);
  // The end point is passed in and used as it is. Computing it from the angle would bring
  // rounding, and the next segment of a contour would then not start exactly where this one ends.
  arc_to_cubics(b, arc, {-1.2, 0.0000001});
  auto path = b.finish();
  ASSERT_TRUE(path);
  // One move and two cubics, one for each quarter of the half turn.
  EXPECT_EQ(path->verbs.size(), 3u);
  EXPECT_EQ(path->points.back(), (PathPoint{-1.2f, 0.0000001f}));
}

TEST(GerberGeometryTest, TransformsAndHull) {
  // The pair is sine, then cosine. Multiples of 90 degrees give exact values, where the library's
  // cosine of pi / 2 is about 6e-17 and would tilt edges that should be straight.
  EXPECT_EQ(sincos_degrees(90), (std::pair<double, double>{1.0, 0.0}));
  EXPECT_EQ(sincos_degrees(-90), (std::pair<double, double>{-1.0, 0.0}));
  EXPECT_EQ(sincos_degrees(720), (std::pair<double, double>{0.0, 1.0}));
  ApertureTransform t{90, 2, true, false};
  // Mirroring X turns (1, 0) into (-1, 0), the scale makes it (-2, 0), the rotation (0, -2), and
  // the origin is added last: (10, 8).
  EXPECT_EQ(transform_point(t, {10, 10}, {1, 0}), (Point{10, 8}));
  auto hull = convex_hull({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}, {0, 0}, {NAN, 1}});
  // The inner point, the repeated corner and the point with a NaN are dropped, which leaves the
  // four corners.
  EXPECT_EQ(hull.size(), 4u);
  EXPECT_EQ(convex_hull({{0, 0}, {0, 0}, {1, 1}}).size(), 2u);
}

TEST(GerberPathTest, BuilderRefusesDegenerateAndHugePaths) {
  PathBuilder b;
  b.move_to(0, 0);
  EXPECT_FALSE(b.finish());
  // The builder is used again after each refusal, so finish must clear it even when it gives no
  // path; points left over would spoil the next one.
  b.move_to(0, 0);
  b.line_to(1e39, 0);  // beyond single precision
  EXPECT_FALSE(b.finish());
  // Both ends fit in a float, whose largest value is about 3.4e38, but the width of 6e38 between
  // them does not.
  b.move_to(-3e38, 0);
  b.line_to(3e38, 0);  // extent overflows
  EXPECT_FALSE(b.finish());
  b.move_to(0, 0);
  b.line_to(1, 2);
  auto ok = b.finish();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->max_y, 2.0f);
}

// Completes a file around the statements: absolute coordinates in millimetres with six decimals,
// so 1000000 is 1 mm, and M02 at the end, which avoids the message about a file cut short.
std::string mm(std::string body) { return "%FSLAX26Y26*%%MOMM*%\n" + body + "M02*"; }

TEST(GerberDrawingTest, StrokesAndFlashes) {
  // Zero-length D01 with a circle: a disc; with a rectangle: the flash.
  auto disc = interpret_gerber_file(mm("%ADD10C,0.5*%D10*X0Y0D01*"));
  ASSERT_EQ(disc.objects.size(), 1u);
  const auto& d = std::get<FillShape>(disc.objects[0].shape);
  EXPECT_FLOAT_EQ(d.path.max_x, 0.25f);
  // One move, four cubics and a close.
  EXPECT_EQ(d.path.verbs.size(), 6u);

  auto rect = interpret_gerber_file(mm("%ADD10R,1X0.5*%D10*X10000000Y0D01*"));
  ASSERT_EQ(rect.objects.size(), 1u);
  // Dragging a rectangle gives a filled outline, not a stroke with a width. It reaches half the
  // aperture past both ends, from 0 - 0.5 to 10 + 0.5. No D02 comes first, so the line starts at
  // the origin.
  const auto& r = std::get<FillShape>(rect.objects[0].shape).path;
  EXPECT_FLOAT_EQ(r.min_x, -0.5f);
  EXPECT_FLOAT_EQ(r.max_x, 10.5f);
  EXPECT_FLOAT_EQ(r.min_y, -0.25f);
  EXPECT_FLOAT_EQ(r.max_y, 0.25f);

  // A rectangle with a circular hole: even-odd with two sub-paths; a hole as
  // large as the obround's height is left out.
  auto holed = interpret_gerber_file(mm("%ADD10R,2X2X1*%D10*X0Y0D03*"));
  EXPECT_EQ(std::get<FillShape>(holed.objects.at(0).shape).rule, FillRule::even_odd);
  auto obround = interpret_gerber_file(mm("%ADD10O,2X1X1*%D10*X0Y0D03*"));
  EXPECT_EQ(std::get<FillShape>(obround.objects.at(0).shape).rule, FillRule::non_zero);

  // Mirror, rotation and scale act on the aperture, never on coordinates.
  auto turned = interpret_gerber_file(mm("%LR90*%%LS2*%%ADD10R,1X0.5*%D10*X5000000Y0D03*"));
  const auto& tp = std::get<FillShape>(turned.objects.at(0).shape).path;
  // The 1 by 0.5 rectangle is doubled to 2 by 1 and turned upright, so around x = 5 it reaches 0.5
  // to each side and 1 up and down.
  EXPECT_FLOAT_EQ(tp.min_x, 4.5f);
  EXPECT_FLOAT_EQ(tp.max_y, 1.0f);
  auto scaled = interpret_gerber_file(mm("%LS2*%%ADD10C,0.5*%D10*X0Y0D02*X1000000Y0D01*"));
  EXPECT_FLOAT_EQ(std::get<StrokeShape>(scaled.objects.at(0).shape).width, 1.0f);
}

TEST(GerberDrawingTest, MirrorBeforeRotation) {
  // A triangle, corners at 0, 120 and 240 degrees on a 1 mm circle: only
  // mirroring X changes it unrotated, and mirroring comes before rotation.
  const struct {
    const char* statements;
    float min_x, max_x, min_y, max_y;
  } cases[] = {
      {"", -0.25f, 0.5f, -0.4330f, 0.4330f},
      {"%LMX*%", -0.5f, 0.25f, -0.4330f, 0.4330f},
      {"%LMY*%", -0.25f, 0.5f, -0.4330f, 0.4330f},
      {"%LMY*%%LR90*%", -0.4330f, 0.4330f, -0.25f, 0.5f},
      {"%LMX*%%LR90*%", -0.4330f, 0.4330f, -0.5f, 0.25f},
      {"%LMXY*%%LR90*%", -0.4330f, 0.4330f, -0.5f, 0.25f},
      {"%LMX*%%LMN*%", -0.25f, 0.5f, -0.4330f, 0.4330f},
  };
  // In the case of LMX with LR90 the corner at (0.5, 0) is mirrored to (-0.5, 0) and then turned
  // to (0, -0.5). Rotating first would leave it at (0, 0.5). LMN replaces the earlier LMX, so the
  // last case equals the first.
  for (const auto& c : cases) {
    auto layer = interpret_gerber_file(mm(std::string(c.statements) + "%ADD10P,1X3*%D10*X0Y0D03*"));
    ASSERT_EQ(layer.objects.size(), 1u) << c.statements;
    const auto& p = std::get<FillShape>(layer.objects[0].shape).path;
    EXPECT_NEAR(p.min_x, c.min_x, 1e-4) << c.statements;
    EXPECT_NEAR(p.max_x, c.max_x, 1e-4) << c.statements;
    EXPECT_NEAR(p.min_y, c.min_y, 1e-4) << c.statements;
    EXPECT_NEAR(p.max_y, c.max_y, 1e-4) << c.statements;
  }
}

TEST(GerberDrawingTest, RegionWithCutInHole) {
  // A 10 mm square with a 4 mm square hole reached through a cut-in: the
  // hole stays empty in the picture, the rest is drawn.
  auto layer = interpret_gerber_file(mm(
      "G36*X0Y0D02*X10000000Y0D01*X10000000Y10000000D01*X0Y10000000D01*X0Y5000000D01*X3000000Y5000000D01*"
      "X3000000Y7000000D01*X7000000Y7000000D01*X7000000Y3000000D01*X3000000Y3000000D01*X3000000Y5000000D01*"
      "X0Y5000000D01*X0Y0D01*G37*"));
  ASSERT_EQ(layer.objects.size(), 1u);
  // Ten pixels over 10 mm make one pixel 1 mm wide. The outer square runs counter-clockwise and
  // the hole clockwise, so their windings cancel inside the hole; the cut-in is walked there and
  // back and encloses no area.
  auto cov = rasterize_layer(layer, {0, 0, 10, 10}, 10, 10);
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->pixel(5, 5)[3], 0);    // inside the hole
  EXPECT_EQ(cov->pixel(1, 1)[3], 255);  // the square's corner
  EXPECT_EQ(cov->pixel(8, 5)[3], 255);  // right of the hole
}

TEST(GerberDrawingTest, StepAndRepeatOrder) {
  auto layer = interpret_gerber_file(mm("%ADD10C,0.1*%D10*%SRX3Y2I10J20*%X0Y0D03*X1000000Y0D03*%SR*%"));
  // Three columns by two rows, with two flashes in each copy.
  ASSERT_EQ(layer.objects.size(), 12u);
  std::vector<std::pair<float, float>> origins;
  // Objects are stored copy by copy, so even positions hold the first flash of each copy. Starting
  // at 2 skips the copy at the origin. The expected list shows that a column is filled upwards
  // before the next one begins, which matters when later objects cover earlier ones.
  for (std::size_t k = 2; k < 12; k += 2) {
    const auto& p = std::get<FillShape>(layer.objects[k].shape).path;
    origins.emplace_back((p.min_x + p.max_x) / 2, (p.min_y + p.max_y) / 2);
  }
  std::vector<std::pair<float, float>> want = {{0, 20}, {10, 0}, {10, 20}, {20, 0}, {20, 20}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(origins[k].first, want[k].first, 1e-4);
    EXPECT_NEAR(origins[k].second, want[k].second, 1e-4);
  }
}

TEST(GerberDrawingTest, MacroGroupsAndBlockPolarity) {
  auto group = interpret_gerber_file(mm("%AMM*1,0,1,0,0*1,1,1,0,0*1,0,0.5,0,0*%%ADD10M*%D10*X0Y0D03*"));
  ASSERT_EQ(group.objects.size(), 1u);
  const auto& g = std::get<GroupShape>(group.objects[0].shape);
  // The macro has three circles, but the first one erases before anything is painted and is left
  // out. What remains is the 1 mm disc and the 0.5 mm hole in it.
  ASSERT_EQ(g.children.size(), 2u);
  EXPECT_TRUE(g.children[0].paints);
  EXPECT_FALSE(g.children[1].paints);

  auto block = interpret_gerber_file(
      mm("%ADD11C,1*%%ABD10*%D11*X0Y0D03*%LPC*%X1000000Y0D03*%AB*%%LPC*%D10*X5000000Y0D03*"));
  ASSERT_EQ(block.objects.size(), 2u);
  // Flashing a block with clear polarity inverts what it holds: its dark flash becomes clear and
  // its clear flash dark.
  EXPECT_EQ(block.objects[0].polarity, Polarity::clear);
  EXPECT_EQ(block.objects[1].polarity, Polarity::dark);
}

TEST(GerberDrawingTest, ArcMessagesInTheLayer) {
  auto fitting = interpret_gerber_file(mm("%ADD10C,0.1*%D10*G74*X0Y0D02*G02X1000000Y1000000I1000000J0D01*"));
  EXPECT_TRUE(fitting.messages.empty());
  // The same end points and offset as the direct misfit case above, here followed through to the
  // layer's message.
  auto misfit = interpret_gerber_file(mm("%ADD10C,0.1*%D10*G74*X0Y0D02*G02X10000000Y0I1000000J0D01*"));
  ASSERT_EQ(misfit.messages.size(), 1u);
  EXPECT_EQ(misfit.messages[0].text, kMisfit);
}

TEST(GerberDrawingTest, BudgetStopsOnceAndForAll) {
  // 2,000,001 flashes through step-and-repeat: the copies are refused whole.
  auto layer = interpret_gerber_file(mm("%ADD10C,0.1*%D10*%SRX2000001Y1I1J0*%X0Y0D03*%SR*%X0Y0D03*"));
  EXPECT_TRUE(layer.stopped);
  // The flash after the closing SR would fit by itself, but a stopped layer takes nothing more,
  // and no second loss is counted.
  EXPECT_TRUE(layer.objects.empty());
  ASSERT_EQ(layer.loss_total, 1u);
  EXPECT_EQ(layer.messages.at(0).text,
            "the file needs more objects or points than a picture may hold; nothing more is drawn");
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
