/*
 * Checks the path from text to outlines: decoding of control codes, layout of a single line,
 * emission into a scene, and parsing of MTEXT into paragraphs of formatted runs. The layout tests
 * share one DejaVu Sans face and derive their expected sizes from its own glyphs and capital
 * height, so they measure placement and not the font's design. The MTEXT tests need no font, since
 * they compare runs of text and format.
 */
#include "tw2/cad/text/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "font_fixture.hpp"

namespace tw2::cad {
namespace {

std::shared_ptr<LoadedFace> sans() {
  static FontDatabase db({{testing::dejavu("DejaVuSans.ttf"), 0, {"DejaVu Sans"}}});
  static FontCache cache(db);
  return cache.resolve_text_font("DejaVu Sans", "");
}

Bounds bounds_of(const std::vector<Contour>& cs) {
  Bounds b;
  for (const auto& c : cs) b.merge(c.bounds());
  return b;
}

// Top of "H" in text heights: the face's capital height is 0.7 em here.
double h_top() { return bounds_of(sans()->glyph(U'H')->contours).max_y / sans()->capital_height(); }

// A numeric code takes three digits at most, so %%1234 is character 123, an opening brace,
// followed by a plain 4. Incomplete or non-hex \U+ sequences stay as typed, and the lone byte E9,
// which is not valid UTF-8, is read as U+00E9.
TEST(TextCodes, Decoding) {
  struct Case {
    const char* in;
    std::u32string out;
  } cases[] = {
      {"%%c25", U"\u00D825"}, {"%%D", U"\u00B0"},       {"100%%%", U"100%"},   {"%%uText", U"Text"},
      {"%%065", U"A"},        {"%%1234", U"{4"},        {"%%999", U"\u03E7"},  {"\\U+00E9", U"\u00E9"},
      {"\\U+00", U"\\U+00"},  {"\\U+ZZZZ", U"\\U+ZZZZ"}, {"a\\", U"a\\"},     {"caf\xE9", U"caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_code_points(decode_text_codes(c.in)), c.out) << c.in;
}

TextLine line(std::string text, double height = 1) {
  TextLine l;
  l.text = std::move(text);
  l.face = sans();
  l.height = height;
  return l;
}

TEST(TextLayout, NothingForZeroHeightOrNoGlyphs) {
  EXPECT_TRUE(layout_text_line(line("AB", 0)).empty());
  EXPECT_TRUE(layout_text_line(line("   ")).empty());  // only advances, no outlines: still placed
  EXPECT_EQ(bounds_of(layout_text_line(line("\U0010FFFD"))).empty(), false);  // drawn as "?"
}

TEST(TextLayout, NothingPastThePointLimit) {
  const std::uint64_t one = contour_points(sans()->glyph(U'W')->contours.at(0));
  TextLine l = line(std::string(10'000, 'W'));
  // The limit is inclusive: the exact total passes, and one point less empties the whole line
  // instead of cutting it short.
  l.max_points = 10'000 * one - 1;
  bool over = false;
  EXPECT_TRUE(layout_text_line(l, &over).empty());
  EXPECT_TRUE(over);
  l.max_points = 10'000 * one;
  over = false;
  EXPECT_EQ(layout_text_line(l, &over).size(), 10'000u);
  EXPECT_FALSE(over);
}

TEST(TextLayout, Alignments) {
  TextLine left = line("H");
  Bounds b = bounds_of(layout_text_line(left));
  EXPECT_NEAR(b.max_y, h_top(), 1e-9);
  EXPECT_GE(b.min_x, 0);
  EXPECT_LT(b.min_x, 0.2);

  TextLine right = line("HH");
  right.horizontal_alignment = 2;
  right.alignment_point = Point2{10, 5};
  Bounds r = bounds_of(layout_text_line(right));
  // The advance ends at x = 10, but the outline stops a little earlier because of the blank margin
  // beside the H.
  EXPECT_LE(r.max_x, 10);
  EXPECT_GT(r.max_x, 9.7);

  TextLine middle = line("H");
  middle.horizontal_alignment = 4;
  middle.alignment_point = Point2{0, 0};
  Bounds m = bounds_of(layout_text_line(middle));
  EXPECT_NEAR(m.min_y, -0.5, 1e-9);  // centred on the capital height
  EXPECT_NEAR(m.max_y, h_top() - 0.5, 1e-9);
  EXPECT_NEAR(m.min_x + m.max_x, 0, 0.05);

  for (std::uint8_t kind : {3, 5}) {
    TextLine fit = line("HHHH");
    fit.horizontal_alignment = kind;
    fit.alignment_point = Point2{10, 0};
    std::vector<Contour> cs = layout_text_line(fit);
    Bounds f = bounds_of(cs);
    EXPECT_GT(f.max_x, 9.5);
    EXPECT_LE(f.max_x, 10);
    // At height 1 the four letters are 4 * advance / capital height wide, and k stretches that to
    // 10. Kind 3 applies k to the height as well, while kind 5 changes the width alone, so its top
    // stays at h_top().
    double k = 10.0 / (4 * sans()->glyph(U'H')->advance / sans()->capital_height());  // aligned scales height
    EXPECT_NEAR(f.max_y, kind == 3 ? k * h_top() : h_top(), 1e-9);
  }
}

TEST(TextLayout, MirrorsAndOblique) {
  TextLine back = line("H");
  back.backward = 1;
  EXPECT_LE(bounds_of(layout_text_line(back)).max_x, 0);
  TextLine down = line("H");
  down.upside_down = 1;
  EXPECT_NEAR(bounds_of(layout_text_line(down)).min_y, -h_top(), 1e-9);
  TextLine slanted = line("l");
  TextLine upright = line("l");
  // Slanting moves a point sideways by its height times tan 15 degrees, about 0.268, so the top of
  // a letter taller than 1 moves further than that.
  slanted.oblique = 15 * std::numbers::pi / 180;
  double shift = bounds_of(layout_text_line(slanted)).max_x - bounds_of(layout_text_line(upright)).max_x;
  EXPECT_GT(shift, std::tan(slanted.oblique) * 1.0);  // "l" rises above capital height
}

TEST(TextLayout, EmitReportsOutcome) {
  // The builder's state carries from call to call, so the order matters. The empty list uses up
  // none of the budget of 1, the first dash takes it, the next is the one that exhausts it, and
  // later ones report NoContours.
  SceneBuilder b(1);
  DrawStyle style;
  Contour dash{{ContourCommand::line({1, 0})}, {0, 0}, false};
  std::vector<Contour> cs{dash};
  EXPECT_EQ(emit_text_contours(b, {}, Affine2::identity(), style), TextOutcome::Skipped);
  EXPECT_EQ(emit_text_contours(b, cs, Affine2::identity(), style), TextOutcome::Drawn);
  EXPECT_EQ(emit_text_contours(b, cs, Affine2::identity(), style), TextOutcome::Skipped);  // budget ran out here
  EXPECT_EQ(emit_text_contours(b, cs, Affine2::identity(), style), TextOutcome::NoContours);
}

// A fresh state already holds one paragraph. Characters join the last run while the format is
// unchanged; a new width factor starts another run. EXPECT_DEATH runs its statement in a child
// process, so the abort does not end the test program.
TEST(MTextDeathTest, AppendingNeedsAParagraph) {
  MTextState st;
  append_text_char(st, U'a');
  append_text_char(st, U'b');
  st.current.width_factor = 2;
  append_text_char(st, U'c');
  ASSERT_EQ(st.paragraphs.size(), 1u);
  ASSERT_EQ(st.paragraphs[0].size(), 2u);
  EXPECT_EQ(st.paragraphs[0][0].text, U"ab");
  EXPECT_EQ(st.paragraphs[0][1].text, U"c");
  st.paragraphs.clear();
  EXPECT_DEATH(append_text_char(st, U'a'), "always one paragraph");
}

// Format carries over a paragraph break, so C keeps height 2, but a closing brace restores what
// was in force before the group, so " plain" has no colour.
TEST(MText, Parsing) {
  auto p = parse_mtext("\\H2;AB\\PC");
  ASSERT_EQ(p.size(), 2u);
  ASSERT_EQ(p[0].size(), 1u);
  EXPECT_EQ(p[0][0].text, U"AB");
  EXPECT_EQ(p[0][0].format.height, (MTextHeight{MTextHeight::Kind::Absolute, 2}));
  EXPECT_EQ(p[1][0].text, U"C");
  EXPECT_EQ(p[1][0].format.height.value, 2);

  p = parse_mtext("{\\C1;red} plain");
  ASSERT_EQ(p[0].size(), 2u);
  EXPECT_EQ(p[0][0].text, U"red");
  EXPECT_EQ(p[0][0].format.colour.index, 1);
  EXPECT_EQ(p[0][1].text, U" plain");
  EXPECT_EQ(p[0][1].format.colour.kind, MTextColour::Kind::None);

  struct Case {
    const char* in;
    std::u32string text;
  } cases[] = {{"\\S1^2;", U"1/2"}, {"x\\S1#2;", U"x 1/2"}, {"\\Hx;A", U"A"}, {"\\H0;A", U"A"},
               {"\\HA", U"A"},      {"a\\~b\\{", U"a\u00A0b{"}, {"\\LU\\l", U"U"}, {"\\M+C8140x", U"x"},
               {"%%d^Ia", U"\u00B0 a"}, {"\\pxqc;T", U"T"},
               {"\\H2X;A", U"A"}};  // only a lowercase x makes a factor
  for (const auto& c : cases) {
    auto q = parse_mtext(c.in);
    std::u32string all;
    for (const auto& run : q[0]) all += run.text;
    EXPECT_EQ(all, c.text) << c.in;
    // Heights that are malformed, zero or lack their semicolon must leave the format unset.
    EXPECT_EQ(q[0][0].format.height.kind, MTextHeight::Kind::None) << c.in;
  }
  // A factor multiplies a known absolute height, 2 * 1.5 = 3. With none set before it, it stays a
  // factor.
  auto f = parse_mtext("\\H2;\\H1.5x;a");
  EXPECT_EQ(f[0][0].format.height, (MTextHeight{MTextHeight::Kind::Absolute, 3}));
  f = parse_mtext("\\H1.5x;\\c16711680;\\fArial|b1;a");
  EXPECT_EQ(f[0][0].format.height, (MTextHeight{MTextHeight::Kind::Factor, 1.5}));
  EXPECT_EQ(f[0][0].format.colour.rgb, (Rgb{255, 0, 0}));
  EXPECT_EQ(f[0][0].format.font, "Arial");
}

// A doubled sign voids the value but the code is still consumed, so the text is "a" in every case.
// An empty optional means the format was left unset.
TEST(MText, NumericParametersTakeOneSign) {
  struct Case {
    const char* in;
    std::optional<double> oblique, width;
    MTextHeight height;
  } cases[] = {
      {"\\Q+15;a", 15, {}, {}},
      {"\\Q-15;a", -15, {}, {}},
      {"\\Q+-15;a", {}, {}, {}},
      {"\\Q++15;a", {}, {}, {}},
      {"\\W+2;a", {}, 2, {}},
      {"\\W+-2;a", {}, {}, {}},
      {"\\H+2;a", {}, {}, {MTextHeight::Kind::Absolute, 2}},
      {"\\H+-2x;a", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto p = parse_mtext(c.in);
    ASSERT_EQ(p[0].size(), 1u) << c.in;
    EXPECT_EQ(p[0][0].text, U"a") << c.in;
    EXPECT_EQ(p[0][0].format.oblique_degrees, c.oblique) << c.in;
    EXPECT_EQ(p[0][0].format.width_factor, c.width) << c.in;
    EXPECT_EQ(p[0][0].format.height, c.height) << c.in;
  }
}

}  // namespace
}  // namespace tw2::cad
