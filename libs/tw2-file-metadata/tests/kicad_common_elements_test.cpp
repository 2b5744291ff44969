/*
 * Checks the readers that turn parsed KiCad expressions into colours, strokes, fills, text
 * effects, points and plain text. The node tests hand a literal body to tree(), which wraps it in
 * one root node, and the reader then looks for its element among the root's children. Absent,
 * incomplete and out-of-range input is tried beside the normal forms, because the default or empty
 * result is part of what is being pinned down.
 */
#include "tw2/file_metadata/extractors/kicad/common_elements.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tw2::file_metadata::kicad {
namespace {

// A parse failure is recorded without ending the test, and an empty node is returned, so the
// reader still runs and may add failures of its own.
SexprNode tree(std::string_view body) {
  const std::string text = "(kicad_sch " + std::string(body) + ")";
  auto r = parse_kicad_sexpr(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : SexprNode{};
}

TEST(KicadElementsTest, ColoursStrokesFills) {
  EXPECT_FALSE(read_kicad_color(tree("(color 0 0 0 0)")));
  // Channels are rounded and clamped to 0..255: 300 gives 255, -4 gives 0 and 12.6 gives 13. Alpha
  // stays a fraction.
  auto c = read_kicad_color(tree("(color 300 -4 12.6 0.5)"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->r, 255);
  EXPECT_EQ(c->g, 0);
  EXPECT_EQ(c->b, 13);
  EXPECT_EQ(c->alpha, 0.5);
  EXPECT_FALSE(read_kicad_color(tree("(color 1 2)")));

  auto s = read_kicad_stroke(tree("(stroke (width 0.2) (type dash_dot) (color 1 2 3 1))"));
  EXPECT_EQ(s.width, 0.2);
  EXPECT_EQ(s.style, KicadLineStyle::dash_dot);
  EXPECT_TRUE(s.color);
  auto bare = read_kicad_stroke(tree("(width 0.3)"));
  EXPECT_EQ(bare.width, 0.3);
  EXPECT_EQ(bare.style, KicadLineStyle::default_style);

  // A colour without a type still selects a colour fill, while the colour type without a colour
  // falls back to none.
  struct Case {
    const char* body;
    KicadFill::Kind kind;
  } fills[] = {{"(fill (type background))", KicadFill::Kind::background},
               {"(fill (type outline))", KicadFill::Kind::outline},
               {"(fill (type color) (color 1 2 3 1))", KicadFill::Kind::color},
               {"(fill (type color))", KicadFill::Kind::none},
               {"(fill yes)", KicadFill::Kind::outline},
               {"(fill no)", KicadFill::Kind::none},
               {"(fill (color 9 9 9 1))", KicadFill::Kind::color},
               {"(x)", KicadFill::Kind::none}};
  for (const auto& f : fills) EXPECT_EQ(read_kicad_fill(tree(f.body)).kind, f.kind) << f.body;
}

TEST(KicadElementsTest, EffectsAndFlags) {
  // The font size lists height before width, so (size 2 1.5) is 2 high and 1.5 wide.
  auto root = tree("(effects (font (size 2 1.5) (thickness 0.3) bold (italic no)) (justify left bottom mirror) (hide no)) hide");
  auto e = read_kicad_effects(root);
  EXPECT_EQ(e.height, 2);
  EXPECT_EQ(e.width, 1.5);
  EXPECT_EQ(e.thickness, 0.3);
  EXPECT_TRUE(e.bold);
  EXPECT_FALSE(e.italic);
  EXPECT_EQ(e.h_justify, 0);
  EXPECT_EQ(e.v_justify, 2);
  EXPECT_TRUE(e.mirrored);
  EXPECT_FALSE(e.hidden);  // the effects' "no" wins over the element's hide
  EXPECT_TRUE(read_kicad_effects(tree("(effects (font (size 1 1))) hide")).hidden);
  auto d = read_kicad_effects(tree("(x)"));
  EXPECT_EQ(d.height, 1.27);
  EXPECT_EQ(d.h_justify, 1);
  // The result has three states: 1 for yes, 0 for no, and 2 when the flag is absent.
  EXPECT_EQ(read_kicad_flag(tree("(hide yes)"), "hide"), 1);
  EXPECT_EQ(read_kicad_flag(tree("(hide false)"), "hide"), 0);
  EXPECT_EQ(read_kicad_flag(tree("(other)"), "hide"), 2);
}

TEST(KicadElementsTest, PointsShapesAndPlacement) {
  EXPECT_FALSE(read_kicad_shape_points(tree("(pts (xy 0 0) (xy 1 1))"), {}));
  auto rect = read_kicad_shape_points(tree("(start 0 0) (end 2 1)"), Placement{10, 10, 90});
  ASSERT_TRUE(rect);
  EXPECT_DOUBLE_EQ((*rect)[1].x, 10);   // (2, 0) turned by 90 -> (0, -2)
  EXPECT_DOUBLE_EQ((*rect)[1].y, 8);
  EXPECT_FALSE(read_kicad_shape_points(tree("(start 0 0) (end 1000001 1)"), {}));
  // The plain point counts once and the arc is flattened into 17 points.
  auto arc = read_kicad_pts(tree("(pts (xy 5 5) (arc (start 1 0) (mid 0 1) (end -1 0)))"));
  EXPECT_EQ(arc.size(), 1u + 17u);
  // A radius of 5 exceeds half of either side of this 4 by 2 box, yet the outline must still start
  // on its left edge, x = 0.
  EXPECT_EQ(rounded_rect_outline(0, 0, 4, 2, 5).size(), 52u);
  EXPECT_NEAR(rounded_rect_outline(0, 0, 4, 2, 5)[0].x, 0, 1e-12);
  // A positive angle turns towards negative y, which is anticlockwise on a y-down sheet.
  auto t = rotate_point({1, 0}, 30);
  EXPECT_NEAR(t.x, std::cos(std::numbers::pi / 6), 1e-12);
  EXPECT_NEAR(t.y, -0.5, 1e-12);
}

TEST(KicadElementsTest, PlainText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"~{RESET}", "RESET"},      {"A{slash}B", "A/B"},   {"{unknown}", "{unknown}"}, {"a}b", "a}b"},
               {"x^{2}_{i}", "x2i"},        {"~a", "~a"},           {"{lt}{gt}{return}", "<>\n"},
               {"~{A{slash}B}", "A/B"},     {"{brace}", "{"},       {"{{{lt}", "{{<"},
               {"{a{lt}{b", "{a<{b"},        {"{lt}{{gt}}", "<{>}"}};
  // Only known names in braces are replaced; unmatched or unknown braces stay as text. In
  // "{lt}{{gt}}" the inner {gt} becomes ">" and the braces around it survive, giving "<{>}".
  for (const auto& c : cases) EXPECT_EQ(kicad_plain_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
