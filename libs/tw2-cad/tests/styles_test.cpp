/*
 * Checks how colour, layer, lineweight and linetype are settled for an entity, against one small
 * drawing with a normal, a frozen and an off layer and four dash patterns. Colour, lineweight and
 * linetype may come from the entity, its layer or the inserting block, and names unknown to the
 * tables fall back to defaults. The last test sees those fallbacks together in one resolve_style
 * call.
 */
#include "tw2/cad/styles.hpp"

#include <gtest/gtest.h>

#include "dxf_fixture.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;

// A layer is frozen by bit 1 of group 70 and off by a negative colour number. In the LTYPE rows a
// positive group 49 is a dash, a negative one a gap and zero a dot.
DxfDocument drawing() {
  return DxfWriter()
      .header({{9, "$LTSCALE"}, {40, "1"}})
      .table("LAYER", {{{2, "Walls"}, {70, "0"}, {62, "1"}, {6, "Dashed"}, {370, "35"}},
                       {{2, "Frozen"}, {70, "1"}, {62, "3"}},
                       {{2, "Off"}, {70, "0"}, {62, "-3"}}})
      .table("LTYPE", {{{2, "Dashed"}, {49, "0.5"}, {49, "-0.25"}, {49, "0"}, {49, "-0.25"}},
                       {{2, "Blanks"}, {49, "-0.5"}, {49, "-0.25"}},
                       {{2, "Lead"}, {49, "-0.2"}, {49, "0.5"}},
                       {{2, "Framed"}, {49, "-0.25"}, {49, "0.5"}, {49, "-0.25"}}})
      .entity("LINE", {{8, "0"}})
      .read();
}

TEST(Styles, Colours) {
  DxfDocument doc = drawing();
  Rgb red{255, 0, 0};
  struct Case {
    DxfColour colour;
    std::string layer;
    Rgb inherited, expected;
  } cases[] = {
      {{ColourKind::Index, 7, {}}, "0", red, {0, 0, 0}},
      {{ColourKind::True, 0, {255, 255, 255}}, "0", red, {0, 0, 0}},
      {{ColourKind::True, 0, {254, 255, 255}}, "0", red, {254, 255, 255}},
      {{ColourKind::ByBlock, 0, {}}, "0", {0, 0, 0}, {0, 0, 0}},
      {{ColourKind::ByBlock, 0, {}}, "0", red, red},
      {{ColourKind::ByLayer, 0, {}}, "Walls", {}, red},
      {{ColourKind::ByLayer, 0, {}}, "Nowhere", red, {0, 0, 0}},
      {{ColourKind::Index, 0, {}}, "0", red, {0, 0, 0}},
      {{ColourKind::Index, 250, {}}, "0", red, {0x33, 0x33, 0x33}},
  };
  // White, as index 7 or as exact RGB, turns black to show on the white background, while
  // 254,255,255 is one step off and stays as it is. An unknown layer gives black, not the
  // inherited red.
  for (const auto& c : cases) EXPECT_EQ(resolve_colour(doc, c.colour, c.layer, c.inherited), c.expected);
}

TEST(Styles, LayersHideFrozenAndOffAndInheritLayerZero) {
  DxfDocument doc = drawing();
  DxfEntity e;
  e.layer = "0";
  // Inside a block, layer "0" stands for the layer of the insert, so a frozen insert layer hides
  // the entity too.
  EXPECT_EQ(effective_layer(doc, e, "Walls", true), "Walls");
  EXPECT_EQ(effective_layer(doc, e, "Walls", false), "0");
  EXPECT_EQ(effective_layer(doc, e, "frozen", true), std::nullopt);
  e.layer = "OFF";
  EXPECT_EQ(effective_layer(doc, e, "0", false), std::nullopt);
  e.layer = "Unknown";
  EXPECT_EQ(effective_layer(doc, e, "0", false), "Unknown");
  e.invisible = true;
  EXPECT_EQ(effective_layer(doc, e, "0", false), std::nullopt);
}

TEST(Styles, LineweightsBecomeStrokeWidths) {
  DxfDocument doc = drawing();
  SceneBuilder b(10);
  LinetypeCache cache;
  struct Case {
    std::int16_t weight;
    float width;
  } cases[] = {{30, 1.0f}, {35, 1.4f}, {211, 8.44f}, {0, 1.0f}};
  // The width is the weight over 25: 35 gives 1.4 and 211 gives 8.44. Weight 30 would give 1.2 but
  // is drawn 1 wide, as is 0.
  for (const auto& c : cases) {
    DxfEntity e;
    e.lineweight = {LineweightKind::Value, c.weight};
    EXPECT_NEAR(resolve_style(doc, b, cache, 1, e, "0", {}).width, c.width, 1e-4) << c.weight;
  }
  EXPECT_EQ(resolve_lineweight(doc, {LineweightKind::ByLayer, 0}, "Walls", 25), 35);
  // An unknown layer and a negative value both yield the default 25, not the inherited 50.
  EXPECT_EQ(resolve_lineweight(doc, {LineweightKind::ByLayer, 0}, "Missing", 50), 25);
  EXPECT_EQ(resolve_lineweight(doc, {LineweightKind::ByBlock, 0}, "0", 50), 50);
  EXPECT_EQ(resolve_lineweight(doc, {LineweightKind::Value, -3}, "0", 50), 25);
}

TEST(Styles, LinetypePatterns) {
  DxfDocument doc = drawing();
  LinetypeCache cache;
  auto dashed = cache.pattern(doc, "Dashed", 1.0);
  ASSERT_TRUE(dashed);
  // The dot becomes a dash of 0.01, and gaps lose their sign because position alone tells dash
  // from gap.
  EXPECT_EQ(*dashed, (std::vector<float>{0.5f, 0.25f, 0.01f, 0.25f}));
  EXPECT_EQ(cache.pattern(doc, "DASHED", 1.0), dashed);  // one cache entry
  EXPECT_NE(cache.pattern(doc, "Dashed", 2.0), dashed);
  EXPECT_EQ(cache.pattern(doc, "Blanks", 1.0), nullptr);
  // The pattern has to start with a dash, so the leading gap of 0.2 moves behind the 0.5 dash.
  EXPECT_EQ(*cache.pattern(doc, "Lead", 1.0), (std::vector<float>{0.5f, 0.2f}));
  // Blank at both ends: one gap after the dash, not a blank drawn as a dash.
  EXPECT_EQ(*cache.pattern(doc, "Framed", 1.0), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(cache.pattern(doc, "Continuous", 1.0), nullptr);
  EXPECT_EQ(resolve_linetype_name(doc, "", "Walls", "x"), "Dashed");
  EXPECT_EQ(resolve_linetype_name(doc, "BYLAYER", "Missing", "x"), "Continuous");
  EXPECT_EQ(resolve_linetype_name(doc, "byblock", "Walls", "Inherited"), "Inherited");
}

TEST(Styles, EntityOnUnknownLayerIsBlackSolidDefaultWeight) {
  DxfDocument doc = drawing();
  SceneBuilder b(10);
  LinetypeCache cache;
  DxfEntity e;
  e.layer = "Nowhere";
  DrawStyle s = resolve_style(doc, b, cache, 42, e, "Nowhere", {});
  EXPECT_EQ(s.colour, (Rgb{0, 0, 0}));
  EXPECT_EQ(s.width, 1.0f);
  EXPECT_EQ(s.dash, nullptr);
  EXPECT_EQ(s.entity_handle, 42u);
}

}  // namespace
}  // namespace tw2::cad
