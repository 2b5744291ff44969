/*
 * Checks how DXF entities and the curve helpers behind them turn into contours and scene
 * primitives. The drawing tests write one entity through DxfWriter, read it back, pass it to
 * draw_geometry and then inspect the outcome, bounds, points and stroke of the finished scene.
 * Arc, bulge and spline helpers are also called directly, with inputs whose results can be worked
 * out by hand. Several hatch tests start from one shared list of groups and overwrite its last
 * entries by position, so the order of that list matters.
 */
#include "tw2/cad/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "dxf_fixture.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;
using testing::Groups;
constexpr double kPi = std::numbers::pi;

// Draws one entity into a fresh builder and returns the scene.
struct Drawn {
  EntityOutcome outcome;
  CadScene scene;
};
// A failed draw is recorded without stopping the test: value_or supplies a default outcome and the
// scene is still finished. The colour {1, 2, 3} lets a test tell the entity's own colour from one
// chosen while drawing, such as the white of a WIPEOUT.
Drawn draw(const std::string& type, const Groups& g, Affine2 t = {}) {
  DxfDocument doc = DxfWriter().entity(type, g).read();
  SceneBuilder b(1000);
  DrawStyle style;
  style.colour = {1, 2, 3};
  auto o = draw_geometry(b, doc.entities().at(0), t, style);
  EXPECT_TRUE(o.has_value()) << type;
  return {o.value_or(EntityOutcome{}), std::move(b).finish_scene()};
}

// Measures the flattened curve, not its control points, which may lie outside it. Flattening can
// miss the extreme of a curve slightly, so callers compare curved sides with a tolerance of 1e-3.
Bounds flattened_bounds(const Contour& c) {
  Bounds b;
  for (auto p : flatten_contour(c, 1e-4)) b.add(p);
  return b;
}

// From 350 to 10 degrees the sweep has to wrap through zero: 20 degrees, which fits one cubic
// ending at sin 10. Equal start and end angles mean a full turn, not an empty arc, hence the eight
// commands.
TEST(Geometry, ArcsBecomeCubics) {
  Contour a = arc_to_cubics({0, 0}, {1, 0}, {0, 1}, 350 * kPi / 180, normalised_sweep(350 * kPi / 180, 10 * kPi / 180));
  EXPECT_EQ(a.commands.size(), 1u);
  EXPECT_NEAR(a.commands[0].end.y, std::sin(10 * kPi / 180), 1e-12);
  Contour full = arc_to_cubics({0, 0}, {1, 0}, {0, 1}, 1, normalised_sweep(1, 1));
  EXPECT_EQ(full.commands.size(), 8u);
  // A cubic quarter-circle stays within 3e-4 of the true radius.
  for (auto p : flatten_contour(full, 1e-6)) EXPECT_NEAR(std::hypot(p.x, p.y), 1.0, 3e-4);
}

// With the extrusion pointing down, x changes sign and y does not: a centre of 5 with radius 1
// lands at -5, so the left edge is -6. An elevation of 3 adds no x offset under a plain upward
// extrusion, and a NaN extrusion falls back to an unmirrored x axis.
TEST(Geometry, NegativeExtrusionMirrorsX) {
  Affine2 t = ocs_transform({0, 0, -1}, 0);
  EXPECT_DOUBLE_EQ(t.a, -1);
  EXPECT_DOUBLE_EQ(t.d, 1);
  Drawn d = draw("CIRCLE", {{10, "5"}, {20, "0"}, {40, "1"}, {210, "0"}, {220, "0"}, {230, "-1"}});
  EXPECT_NEAR(d.scene.bounds.min_x, -6, 1e-9);
  EXPECT_TRUE(ocs_transform({0, 0, 1}, 3).e == 0 && ocs_transform({NAN, 0, 1}, 0).a == 1);
}

// The major axis is (2, 0) and the ratio 0.5, so the minor half-axis is 1. Both the full turn and
// the half turn pass through the top at y = 1, which is why one bound serves both cases.
TEST(Geometry, EllipsesCloseOnlyWhenFull) {
  for (auto [end, closed] : {std::pair{"6.283185307179586", true}, std::pair{"3.141592653589793", false}}) {
    Drawn d = draw("ELLIPSE", {{10, "0"}, {20, "0"}, {11, "2"}, {21, "0"}, {40, "0.5"}, {41, "0"}, {42, end}});
    ASSERT_EQ(d.scene.primitives.size(), 1u);
    const auto& verbs = d.scene.primitives[0].path.verbs;
    EXPECT_EQ(verbs.back() == CompiledPath::Close, closed);
    EXPECT_NEAR(d.scene.bounds.max_y, 1.0, 0.01);
  }
}

// A bulge is the tangent of a quarter of the arc's angle, so 1 is a half circle. Positive runs
// anticlockwise: from (0, 0) to (2, 0) it dips to y = -1, and a negative bulge rises to 1 instead.
// A single vertex has no segment and gives no contour.
TEST(Geometry, Bulges) {
  auto half = bulge_polyline_contour({{0, 0, 1}, {2, 0, 0}}, false);
  ASSERT_TRUE(half);
  Bounds b = flattened_bounds(*half);
  EXPECT_NEAR(b.min_y, -1, 1e-3);
  EXPECT_NEAR(b.max_y, 0, 1e-9);
  auto other = bulge_polyline_contour({{0, 0, -1}, {2, 0, 0}}, false);
  EXPECT_NEAR(flattened_bounds(*other).max_y, 1, 1e-3);
  EXPECT_FALSE(bulge_polyline_contour({{0, 0, 0}}, false));
}

// A constant width stays a stroke and scales with the transform: 2 times 3 is 6. A width running
// from 0 to 2 cannot be one stroke width, so it becomes a filled outline, whose half width at the
// far end puts max_y at 1.
TEST(Geometry, WidePolylines) {
  Drawn constant = draw("LWPOLYLINE", {{90, "2"}, {43, "2"}, {10, "0"}, {20, "0"}, {10, "10"}, {20, "0"}},
                        Affine2::scale(3, 3));
  ASSERT_EQ(constant.scene.primitives.size(), 1u);
  EXPECT_EQ(constant.scene.primitives[0].stroke.kind, StrokeKind::DrawingUnits);
  EXPECT_FLOAT_EQ(constant.scene.primitives[0].stroke.width, 6.0f);
  EXPECT_EQ(constant.scene.primitives[0].stroke.cap, 0);

  Drawn taper = draw("LWPOLYLINE", {{90, "2"}, {10, "0"}, {20, "0"}, {40, "0"}, {41, "2"}, {10, "10"}, {20, "0"}});
  ASSERT_EQ(taper.scene.primitives.size(), 1u);
  EXPECT_EQ(taper.scene.primitives[0].stroke.kind, StrokeKind::Fill);
  EXPECT_NEAR(taper.scene.bounds.max_y, 1, 1e-9);
}

// Sample 32 of 65 is the middle of the curve, where x is (0 + 3*1 + 3*3 + 4) / 8 = 2. A degree 3
// curve with four control points needs eight knots, so two are refused.
TEST(Geometry, SplineSamples) {
  std::vector<double> knots{0, 0, 0, 0, 1, 1, 1, 1};
  auto pts = evaluate_nurbs(3, knots, {{0, 0}, {1, 2}, {3, 2}, {4, 0}}, {});
  ASSERT_TRUE(pts);
  EXPECT_EQ(pts->size(), 65u);
  EXPECT_NEAR(pts->back().x, 4, 1e-12);
  EXPECT_NEAR((*pts)[32].x, 2, 1e-12);
  EXPECT_FALSE(evaluate_nurbs(3, {0, 1}, {{0, 0}, {1, 2}, {3, 2}, {4, 0}}, {}));
  // Rational weights pull the curve to the weighted control point.
  auto heavy = evaluate_nurbs(2, {0, 0, 0, 1, 1, 1}, {{0, 0}, {1, 1}, {2, 0}}, {1, 10, 1});
  // At the middle y is 0.5*10 / (0.25 + 5 + 0.25), about 0.91; with equal weights it would be 0.5.
  EXPECT_GT((*heavy)[heavy->size() / 2].y, 0.85);
}

TEST(Geometry, SolidsAndFaces) {
  Drawn solid = draw("SOLID", {{10, "0"}, {20, "0"}, {11, "1"}, {21, "0"}, {12, "1"}, {22, "1"}, {13, "0"}, {23, "1"}});
  ASSERT_EQ(solid.scene.primitives.size(), 1u);
  const auto& pts = solid.scene.primitives[0].path.points;  // first, second, fourth, third: a bow-tie
  EXPECT_EQ(std::vector<float>(pts.begin(), pts.end()), (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 1}));
  // Flag 5 is bits 1 and 4, which hide the first and third edges. The two edges left do not touch,
  // so each brings its own pair of points.
  Drawn face = draw("3DFACE", {{10, "0"}, {20, "0"}, {11, "1"}, {21, "0"}, {12, "1"}, {22, "1"}, {13, "0"}, {23, "1"},
                               {70, "5"}});
  ASSERT_EQ(face.scene.primitives.size(), 1u);
  EXPECT_EQ(face.scene.primitives[0].path.point_count(), 4u);  // two of four edges
}

// A 10 by 10 square given as a polyline path, with one family of horizontal pattern lines. The
// list ends with groups 44, 45, 46 and 79, and other tests replace them counting from the end, so
// keep that order. std::to_string keeps six decimals: a spacing of 10.0 / 60000 is written as
// 0.000167, which still asks for nearly 60,000 lines.
Groups hatch(const std::string& solid, double spacing, const std::string& gradient = "0") {
  Groups g = {{10, "0"}, {20, "0"}, {30, "0"}, {2, "ANSI31"}, {70, solid}, {71, "0"}, {91, "1"},
              {92, "2"}, {72, "0"}, {73, "1"}, {93, "4"},   {10, "0"},   {20, "0"},  {10, "10"},
              {20, "0"}, {10, "10"}, {20, "10"}, {10, "0"},  {20, "10"},  {97, "0"},  {75, "0"},
              {76, "1"}, {78, "1"},  {53, "0"},  {43, "0"},  {44, "0"},  {45, "0"},  {46, std::to_string(spacing)},
              {79, "0"}};
  if (gradient != "0") g.push_back({450, gradient});
  return g;
}

TEST(Geometry, Hatches) {
  struct Case {
    Groups groups;
    StrokeKind kind;
    std::size_t points;  // 0: any
    EntityOutcome::Kind outcome;
  } cases[] = {
      {hatch("0", 1), StrokeKind::DevicePixels, 20, EntityOutcome::Kind::Drawn},      // y = 0 .. 9 (edge rule)
      {hatch("0", 0), StrokeKind::DevicePixels, 0, EntityOutcome::Kind::Skipped},     // no family: no pieces
      {hatch("0", 10.0 / 60000), StrokeKind::DevicePixels, 5, EntityOutcome::Kind::Drawn},  // boundary instead
      {hatch("1", 1), StrokeKind::Fill, 5, EntityOutcome::Kind::Drawn},               // solid flag wins
      {hatch("0", 1, "1"), StrokeKind::Fill, 5, EntityOutcome::Kind::Drawn},          // gradient, entity colour
  };
  for (const auto& c : cases) {
    Drawn d = draw("HATCH", c.groups);
    EXPECT_EQ(d.outcome.kind, c.outcome);
    // A skipped hatch leaves no primitive to look at, so its kind and points entries are not
    // compared.
    if (c.outcome != EntityOutcome::Kind::Drawn) continue;
    ASSERT_EQ(d.scene.primitives.size(), 1u);
    EXPECT_EQ(d.scene.primitives[0].stroke.kind, c.kind);
    EXPECT_EQ(d.scene.primitives[0].path.point_count(), c.points);
    EXPECT_EQ(d.scene.primitives[0].colour, (Rgb{1, 2, 3}));
  }
}

// A gradient colour record may carry an index beside its true colour; the
// true colour is the one drawn, as for an entity's own colour, and a later
// record never stands in for the first.
TEST(Geometry, GradientColourTakesTheTrueColourOfTheFirstRecord) {
  // Group 463 opens a colour record. Without it, a second 63 ends the first record, so the 421
  // after it must not be taken for the first colour. True colours are packed as 0xRRGGBB: 16744448
  // is 0xFF8000, or {255, 128, 0}.
  struct Case {
    const char* name;
    Groups colours;
    std::optional<DxfColour> want;
  } cases[] = {
      {"index then true colour", {{453, "2"}, {463, "0"}, {63, "5"}, {421, "16744448"}, {463, "1"}, {63, "2"}, {421, "255"}},
       DxfColour{ColourKind::True, 0, {255, 128, 0}}},
      {"true colour only", {{453, "1"}, {463, "0"}, {421, "255"}}, DxfColour{ColourKind::True, 0, {0, 0, 255}}},
      {"index only", {{453, "1"}, {463, "0"}, {63, "5"}}, DxfColour{ColourKind::Index, 5, {}}},
      {"true colour of the second record", {{453, "2"}, {463, "0"}, {63, "5"}, {463, "1"}, {421, "255"}},
       DxfColour{ColourKind::Index, 5, {}}},
      {"second index without record values", {{453, "2"}, {63, "5"}, {63, "2"}, {421, "255"}},
       DxfColour{ColourKind::Index, 5, {}}},
      {"no colours", {{453, "0"}, {470, "LINEAR"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Groups g = hatch("1", 1, "1");
    g.insert(g.end(), c.colours.begin(), c.colours.end());
    DxfDocument doc = DxfWriter().entity("HATCH", g).read();
    auto got = hatch_gradient_colour(doc.entities().at(0));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->index, c.want->index);
    EXPECT_EQ(got->rgb, c.want->rgb);
  }
}

TEST(Geometry, DashedHatchPiecesStayInside) {
  Groups g = hatch("0", 1);
  g.back() = {79, "2"};
  g.push_back({49, "1"});
  g.push_back({49, "-1"});
  Drawn d = draw("HATCH", g);
  ASSERT_EQ(d.scene.primitives.size(), 1u);
  EXPECT_EQ(d.scene.primitives[0].path.point_count(), 10u * 5 * 2);  // 5 dashes on each of 10 lines
  EXPECT_LE(d.scene.bounds.max_x, 10);
}

TEST(Geometry, HostileHatchPatternsEndPromptly) {
  Groups gaps = hatch("0", 1);
  gaps.back() = {79, "1"};
  gaps.push_back({49, "-1e-12"});  // a family of gaps only
  EXPECT_EQ(draw("HATCH", gaps).outcome.kind, EntityOutcome::Kind::Skipped);
  Groups far = hatch("0", 1);
  far[far.size() - 4] = {44, "-1e17"};  // base point so far away that k + 1 == k in doubles
  far[far.size() - 2] = {46, "1"};
  // Near 1e17 neighbouring doubles are 16 apart, so a loop adding 1 to a line number would never
  // advance. Drawn and Skipped both pass here; what matters is that the call returns and reports
  // no diagnostic.
  EXPECT_NE(draw("HATCH", far).outcome.kind, EntityOutcome::Kind::Diagnostic);
}

TEST(Geometry, HatchPathNumbersOutOfRangeReadAsUnknown) {
  // A path type, edge kind or spline degree past any integer is read as 0:
  // an edge path, an unknown edge that ends it, and a spline with no curve.
  auto edges = [](const std::string& type, const std::string& kind, const std::string& degree) {
    Groups g = {{70, "1"}, {91, "1"}, {92, type}, {93, "3"}};
    // Two straight edges reach y = 10, and the spline that follows goes from (10, 10) to (0, 20).
    // The height of the drawing therefore shows whether the spline edge was read.
    for (auto [a, b] : {std::pair{"0", "10"}, {"10", "10"}})
      g.insert(g.end(), {{72, "1"}, {10, a}, {20, "0"}, {11, b}, {21, "10"}});
    g.insert(g.end(), {{72, kind}, {94, degree}, {73, "0"}, {74, "0"}, {95, "0"}, {96, "2"},
                       {10, "10"}, {20, "10"}, {10, "0"}, {20, "20"}, {97, "0"}});
    g.insert(g.end(), {{97, "0"}, {75, "0"}});
    return g;
  };
  struct Case {
    std::string type, kind, degree;
    double max_y;  // 20: the spline edge's control points were drawn
  } cases[] = {{"1", "4", "3", 20}, {"1e300", "4", "1e300", 20}, {"1", "1e300", "3", 10}};
  for (const auto& c : cases) {
    Drawn d = draw("HATCH", edges(c.type, c.kind, c.degree));
    ASSERT_EQ(d.scene.primitives.size(), 1u) << c.type << c.kind << c.degree;
    EXPECT_NEAR(d.scene.bounds.max_y, c.max_y, 1e-9) << c.type << c.kind << c.degree;
  }
}

TEST(Geometry, HatchPatternsShareOneBudgetPerDrawing) {
  // 10 lines over a boundary of 4 points: 11 lines x 5 points of tests.
  struct Case {
    double left;
    std::size_t points;  // 20: the pattern's pieces; 5: its boundary instead
    // A budget of exactly 55 is enough and drops to 0. With 54 the pattern is refused before
    // anything is spent, so the boundary is drawn and the budget stays at 54 for later hatches.
    double left_after;
  } cases[] = {{1000, 20, 945}, {55, 20, 0}, {54, 5, 54}};
  for (const auto& c : cases) {
    DxfDocument doc = DxfWriter().entity("HATCH", hatch("0", 1)).read();
    SceneBuilder b(10);
    HatchWork work{c.left};
    ASSERT_TRUE(draw_geometry(b, doc.entities().at(0), {}, DrawStyle{}, std::nullopt, &work));
    CadScene scene = std::move(b).finish_scene();
    ASSERT_EQ(scene.primitives.size(), 1u) << c.left;
    EXPECT_EQ(scene.primitives[0].path.point_count(), c.points) << c.left;
    EXPECT_EQ(work.tests_left, c.left_after) << c.left;
  }
}

TEST(Geometry, HatchKeepsEveryPathAfterAPolylinePath) {
  // A solid hatch of an outer square and a hole, both polyline paths, each
  // naming one source object; the hole must stay a contour of the fill.
  auto square = [](double lo, double hi) {
    Groups g = {{92, "2"}, {72, "0"}, {73, "1"}, {93, "4"}};
    for (auto [x, y] : {std::pair{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}) {
      g.push_back({10, std::to_string(x)});
      g.push_back({20, std::to_string(y)});
    }
    // The reader has to step over this count and handle to find the next path's group 92. Losing
    // its place would drop later squares: three Move verbs and a max_x of 30 show that the last
    // one arrived.
    g.push_back({97, "1"});
    g.push_back({330, "2F"});
    return g;
  };
  Groups g = {{70, "1"}, {91, "3"}};
  for (const auto& path : {square(0, 10), square(4, 6), square(20, 30)}) g.insert(g.end(), path.begin(), path.end());
  g.push_back({75, "0"});
  Drawn d = draw("HATCH", g);
  ASSERT_EQ(d.scene.primitives.size(), 1u);
  const auto& verbs = d.scene.primitives[0].path.verbs;
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), CompiledPath::Move), 3);
  EXPECT_NEAR(d.scene.bounds.max_x, 30, 1e-9);
}

// Groups 11 and 12 give the size of one pixel and group 13 the image size in pixels: 20 by 10
// pixels of 0.1 make a rectangle of 2 by 1.
TEST(Geometry, WipeoutWithoutClipFillsItsImageWhite) {
  Drawn d = draw("WIPEOUT", {{10, "0"}, {20, "0"}, {11, "0.1"}, {21, "0"}, {12, "0"}, {22, "0.1"}, {13, "20"}, {23, "10"}});
  ASSERT_EQ(d.scene.primitives.size(), 1u);
  EXPECT_EQ(d.scene.primitives[0].colour, (Rgb{255, 255, 255}));
  EXPECT_NEAR(d.scene.bounds.max_x, 2, 1e-9);
  EXPECT_NEAR(d.scene.bounds.max_y, 1, 1e-9);
  EXPECT_NEAR(d.scene.bounds.min_y, 0, 1e-9);
}

}  // namespace
}  // namespace tw2::cad
