/*
 * Draws TEXT, MTEXT and ATTRIB entities through draw_entity with a font database that holds DejaVu
 * Sans alone, so the glyph outlines are known and text layout can be checked from the bounds of
 * the scene. styled() supplies the text style and run() walks the drawing and returns its counters
 * with the finished scene. An empty database stands in where a failed font lookup is wanted.
 */
#include <gtest/gtest.h>

#include "dxf_fixture.hpp"
#include "font_fixture.hpp"
#include "tw2/cad/walk.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;
using testing::Groups;

// Built on the first call and kept until the program ends, so the reference it returns stays valid
// for each run.
const FontDatabase& dejavu_only() {
  static FontDatabase db({{testing::dejavu("DejaVuSans.ttf"), 0, {"DejaVu Sans"}}});
  return db;
}

struct Result {
  std::uint64_t drawn, diagnostics;
  CadScene scene;
};

Result run(const DxfWriter& w, const FontDatabase& fonts = dejavu_only()) {
  DxfDocument doc = w.read();
  SceneBuilder b(1000);
  WalkState state(doc, b, 1000, fonts);
  // Entities start from an identity transform and outside any block, so bounds are in plain
  // drawing coordinates.
  for (auto i : *doc.model_space()) draw_entity(state, doc.entities()[i], Affine2::identity(), {}, false);
  return {state.drawn, state.diagnostics, std::move(b).finish_scene()};
}

// The style's fixed height in group 40 applies when the entity's own height is 0, as in the
// "fixed" case below; "0" sets none.
DxfWriter styled(const std::string& fixed_height) {
  return DxfWriter().table("STYLE", {{{2, "Standard"}, {3, "txt.shx"}, {40, fixed_height}, {41, "1"}}});
}

TEST(TextEntities, FontsAndHeights) {
  FontDatabase none({});
  Result no_font = run(styled("0").entity("TEXT", {{10, "0"}, {40, "1"}, {1, "A"}}), none);
  EXPECT_EQ(no_font.diagnostics, 1u);
  Result mtext_no_font = run(styled("0").entity("MTEXT", {{10, "0"}, {40, "1"}, {1, "A"}}), none);
  EXPECT_EQ(mtext_no_font.diagnostics, 1u);

  Result fixed = run(styled("2.5").entity("TEXT", {{10, "0"}, {20, "0"}, {40, "0"}, {1, "E"}}));
  ASSERT_EQ(fixed.drawn, 1u);
  // The em is the height over 0.7, here 3.571, and "E" fills 1493 of the face's 2048 units, so its
  // top lies near 2.604 and not at 2.5.
  EXPECT_NEAR(fixed.scene.bounds.max_y, 2.5 * 1493 / (0.7 * 2048), 1e-6);  // "E" rises to the face's cap line
  // With no height in the entity or the style there is nothing to draw, which is not counted as a
  // problem.
  Result zero = run(styled("0").entity("TEXT", {{10, "0"}, {40, "0"}, {1, "E"}}));
  EXPECT_EQ(zero.drawn, 0u);
  EXPECT_EQ(zero.diagnostics, 0u);

  // U+10FFFD has no glyph: drawn as "?".
  Result fallback = run(styled("0").entity("TEXT", {{10, "0"}, {40, "1"}, {1, "\xF4\x8F\xBF\xBD"}}));
  EXPECT_EQ(fallback.drawn, 1u);
}

TEST(TextEntities, OnlyMTextTakesTheStylesSlant) {
  auto slanted = [](const std::string& degrees) {
    return DxfWriter().table("STYLE", {{{2, "Standard"}, {3, "txt.shx"}, {40, "0"}, {41, "1"}, {50, degrees}}});
  };
  // A lone "l" is a tall upright stem, so a slant of 20 degrees clearly pushes its right edge out.
  const Groups l = {{10, "0"}, {20, "0"}, {40, "1"}, {1, "l"}};
  Result text_slanted = run(slanted("20").entity("TEXT", l));
  Result text_upright = run(slanted("0").entity("TEXT", l));
  ASSERT_EQ(text_slanted.drawn, 1u);
  const Bounds& a = text_slanted.scene.bounds;
  const Bounds& b = text_upright.scene.bounds;
  EXPECT_EQ(std::vector<double>({a.min_x, a.min_y, a.max_x, a.max_y}),
            std::vector<double>({b.min_x, b.min_y, b.max_x, b.max_y}));
  Result mtext_slanted = run(slanted("20").entity("MTEXT", l));
  Result mtext_upright = run(slanted("0").entity("MTEXT", l));
  ASSERT_EQ(mtext_slanted.drawn, 1u);
  EXPECT_GT(mtext_slanted.scene.bounds.max_x, mtext_upright.scene.bounds.max_x + 0.1);
}

TEST(TextEntities, MTextWrapsAndStacksLines) {
  auto face = FontCache(dejavu_only()).resolve_text_font("DejaVu Sans", "");
  double em = face->units_per_em();
  // Advances come in font units; divided by the em they are drawing units for MTEXT of height 1.
  auto adv = [&](char32_t c) { return face->glyph(c)->advance / em; };
  double two_words = 3 * adv(U'a') + adv(U' ') + 3 * adv(U'b');
  Groups base = {{10, "0"}, {20, "0"}, {40, "1"}, {71, "1"}, {1, "aaa bbb ccc"}};
  Groups wrapped = base;
  // The column holds "aaa bbb" with 0.01 to spare, so "ccc" wraps and the text gets exactly one
  // more line, 5/3 of the height lower.
  wrapped.push_back({41, std::to_string(two_words + 0.01)});
  Result one = run(styled("0").entity("MTEXT", base));
  Result two = run(styled("0").entity("MTEXT", wrapped));
  EXPECT_NEAR(one.scene.bounds.min_y, two.scene.bounds.min_y + 5.0 / 3.0, 1e-9);
  EXPECT_LT(two.scene.bounds.max_x, two_words + 0.01);

  Result paragraphs = run(styled("0").entity("MTEXT", {{10, "0"}, {20, "0"}, {40, "1"}, {44, "1"}, {1, "x\\Px"}}));
  // Baselines at -1 and -1 - 5/3; "x" sits on them.
  EXPECT_NEAR(paragraphs.scene.bounds.min_y, -1 - 5.0 / 3.0, 0.02);

  Result centred = run(styled("0").entity("MTEXT", {{10, "0"}, {20, "0"}, {40, "1"}, {71, "5"}, {1, "HH"}}));
  EXPECT_NEAR(centred.scene.bounds.min_x + centred.scene.bounds.max_x, 0, 0.1);
  EXPECT_NEAR(centred.scene.bounds.min_y, -0.5, 1e-9);  // one line of height 1: baseline at -1, lifted by 1/2

  Result colours = run(styled("0").entity("MTEXT", {{10, "0"}, {40, "1"}, {1, "a{\\C1;b}\\c65535;c"}}));
  // Each colour change starts a new primitive. The closing brace ends the red of "b", and "c" then
  // sets its own colour.
  ASSERT_EQ(colours.scene.primitives.size(), 3u);
  EXPECT_EQ(colours.scene.primitives[1].colour, (Rgb{255, 0, 0}));
  EXPECT_EQ(colours.scene.primitives[2].colour, (Rgb{0, 255, 255}));
}

TEST(TextEntities, InvisibleAttributesAddNothing) {
  Result r = run(styled("0")
                     .block("B", {}, {})
                     .entity("INSERT", {{66, "1"}, {2, "B"}})
                     .entity("ATTRIB", {{10, "0"}, {40, "1"}, {1, "shown"}, {70, "0"}})
                     .entity("ATTRIB", {{10, "0"}, {40, "1"}, {1, "hidden"}, {70, "1"}})
                     .entity("SEQEND", {}));
  // Block B is empty, so the one entity drawn is the shown attribute. Bit 1 of group 70 hides the
  // other without a diagnostic.
  EXPECT_EQ(r.drawn, 1u);
  EXPECT_EQ(r.diagnostics, 0u);
}

}  // namespace
}  // namespace tw2::cad
