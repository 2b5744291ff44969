/*
 * Drives SvgWriter directly and compares whole elements as text, so a change in attribute order or
 * number format shows up here first. Each test makes its own writer, adds elements and passes it
 * to body, which finishes the document and strips the frame around the content. Dash, layer and
 * opacity group are states of the writer that affect later elements. The budget is charged as
 * elements are added. The free functions for numbers, colours and arcs are tested on their own.
 */
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tw2/testing/decimal_comma_locale.hpp"

namespace tw2::file_metadata::kicad {
namespace {

// Returns what lies between the white background rectangle and the closing tag; the 6 is the
// length of that tag. finish consumes the writer, hence the rvalue parameter. The 10 by 10 view
// also sets the size limit for texts.
std::string body(SvgWriter&& w) {
  std::string doc = std::move(w).finish({0, 0, 10, 10}, {1, 255, 255, 255});
  const std::string rect_end = "fill=\"rgb(255,255,255)\"/>";
  const auto start = doc.find(rect_end) + rect_end.size();
  return doc.substr(start, doc.size() - start - 6);
}

TEST(SvgWriterTest, Numbers) {
  // Values are rounded to four decimals, trailing zeros are dropped and the range is held to plus
  // or minus 1e9. A tiny negative gives "0", not "-0", and NaN gives "0" as well.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{12.5, "12.5"}, {2.00004, "2"}, {-0.00001, "0"}, {3.14159, "3.1416"}, {1e12, "1000000000"},
               {NAN, "0"},     {-1e12, "-1000000000"}, {100, "100"}};
  for (const auto& c : cases) EXPECT_EQ(format_svg_number(c.v), c.text) << c.v;
  // A tab is kept, but the control character and U+FFFE are removed, since XML 1.0 permits neither
  // even when escaped.
  EXPECT_EQ(escape_xml_text("a\"&<>'\t\x01\xEF\xBF\xBEz"), "a&quot;&amp;&lt;&gt;'\tz");
  // An alpha above 1 counts as opaque, and an opaque colour gets no opacity attribute.
  EXPECT_EQ(color_attribute("fill", {1.5, 1, 2, 3}), " fill=\"rgb(1,2,3)\"");
  EXPECT_EQ(color_attribute("fill", {0.25, 1, 2, 3}), " fill=\"rgb(1,2,3)\" fill-opacity=\"0.25\"");
  EXPECT_EQ(fill_attribute(std::nullopt), " fill=\"none\"");
}

TEST(SvgWriterTest, NumbersIgnoreTheProcessLocale) {
  tw2::testing::DecimalCommaLocale comma;
  // If no such locale could be set, the checks below would pass without testing anything.
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(format_svg_number(12.5), "12.5");
  EXPECT_EQ(format_svg_number(-3.14159), "-3.1416");
  SvgWriter w(1);
  w.line(0.5, 0, 1.25, 1, 0.5, {});
  EXPECT_EQ(body(std::move(w)), "<line x1=\"0.5\" y1=\"0\" x2=\"1.25\" y2=\"1\" stroke=\"rgb(0,0,0)\" stroke-width=\"0.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>");
}

TEST(SvgWriterTest, TextsFarLargerThanTheViewAreLeftOut) {
  // The view's longer side is 10: letters of 39 units stay, of 41 go.
  SvgWriter w(1);
  TextStyle style;
  // The writer divides the size by 0.72 to get the font size, as 1 becomes 1.3889 in a later test,
  // so this factor cancels out and leaves 39.
  style.size = 39 * 0.72;
  w.text("kept", style, 1, 1);
  style.size = 41 * 0.72;
  w.text("dropped", style, 1, 1);
  w.line(0, 0, 1, 1, 0.5, {});
  // The view is given only to finish, so whether a text is too large cannot be settled while it is
  // being added.
  const std::string doc = body(std::move(w));
  EXPECT_NE(doc.find(">kept<"), std::string::npos);
  EXPECT_EQ(doc.find("dropped"), std::string::npos);
  EXPECT_NE(doc.find("<line"), std::string::npos);
}

TEST(SvgWriterTest, Elements) {
  SvgWriter w(1);
  // A coordinate that is not finite drops the whole line, although format_svg_number would turn it
  // into 0.
  w.line(0, 0, 1, NAN, 1, {});
  w.line(0, 0, 1, 1, 0.5, {1, 10, 20, 30});
  w.circle(1, 1, 2, Stroke{0, {1, 1, 1, 1}}, DrawColor{1, 4, 5, 6});
  // The dash follows the width given here, not the stroke's: 11 x 0.5 = 5.5 drawn and 4 x 0.5 = 2
  // left open. It applies to strokes until clear_dash.
  w.set_dash(2, 0.5);
  w.polyline({{0, 0}, {1, 1}}, true, Stroke{1, {}}, std::nullopt);
  w.clear_dash();
  // A path of nothing but blanks leaves no element.
  w.path("  ", Stroke{1, {}}, std::nullopt, false);
  w.path("M0 0 L1 1 Z", std::nullopt, DrawColor{}, true);
  EXPECT_EQ(body(std::move(w)),
            "<line x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\" stroke=\"rgb(10,20,30)\" stroke-width=\"0.5\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
            "<circle cx=\"1\" cy=\"1\" r=\"2\" fill=\"rgb(4,5,6)\" stroke=\"none\"/>"
            "<polygon points=\"0,0 1,1\" fill=\"none\" stroke=\"rgb(0,0,0)\" stroke-width=\"1\" stroke-linecap=\"round\" "
            "stroke-linejoin=\"round\" stroke-dasharray=\"5.5 2\"/>"
            "<path d=\"M0 0 L1 1 Z\" fill=\"rgb(0,0,0)\" stroke=\"none\" fill-rule=\"evenodd\"/>");
}

TEST(SvgWriterTest, TextLinesAndTransform) {
  SvgWriter w(1);
  TextStyle s;
  s.size = 1;
  s.angle = 90;
  s.mirrored = true;
  s.width = 2;
  s.h_justify = 1;
  s.bold = true;
  // The empty middle line gets no tspan but keeps its place, so the third baseline is 1 + 2 x 1.62
  // = 4.24. The carriage returns vanish.
  w.text("a\r\n\r\nc<", s, 5, 6);
  EXPECT_EQ(body(std::move(w)),
            "<text transform=\"translate(5 6) rotate(-90) scale(-1 1) scale(2 1)\" font-family=\"sans-serif\" "
            "font-size=\"1.3889\" text-anchor=\"middle\" fill=\"rgb(0,0,0)\" font-weight=\"bold\" "
            "xml:space=\"preserve\"><tspan x=\"0\" y=\"1\">a</tspan><tspan x=\"0\" y=\"4.24\">c&lt;</tspan></text>");
  // The line feed itself costs nothing: three characters at 60 and two lines at 80.
  EXPECT_EQ(text_budget_cost("ab\nc"), 3 * 60 + 2 * 80u);
}

TEST(SvgWriterTest, BudgetLayersAndGroups) {
  SvgWriter w(1);
  // The three-point polyline costs exactly 11, so spending the last unit is not yet an overflow.
  w.budget().set_limit(11);
  w.polyline({{0, 0}, {1, 0}, {2, 0}}, false, Stroke{1, {}}, std::nullopt);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(w.remaining_budget(), 0u);
  w.polyline({{0, 0}, {1, 0}, {2, 0}, {3, 0}}, false, Stroke{1, {}}, std::nullopt);
  EXPECT_TRUE(w.overflowed());
  // Once the budget has overflowed, later shapes are dropped without a message.
  w.circle(1, 1, 1, std::nullopt, DrawColor{});
  // A layer that does not exist and an end without a begin have no effect. The group's opacity of
  // 2 is held to 1, and body still gets a closed group although none was ended.
  w.select_layer(99);
  w.end_opacity_group();
  w.begin_opacity_group(2);
  const std::string b = body(std::move(w));
  EXPECT_EQ(b, "<polyline points=\"0,0 1,0 2,0\" fill=\"none\" stroke=\"rgb(0,0,0)\" stroke-width=\"1\" "
               "stroke-linecap=\"round\" stroke-linejoin=\"round\"/><g opacity=\"1\"></g>");

  SvgWriter counting(2);
  // In this mode costs add up as usual but nothing is written, so a drawing can be measured first.
  counting.budget().count_only = true;
  counting.line(0, 0, 1, 1, 1, {});
  TextStyle one;
  one.size = 1;
  counting.text("abc", one, 0, 0);
  EXPECT_EQ(counting.used_budget(), 8u + 3 * 60 + 80);
  EXPECT_EQ(body(std::move(counting)), "");
}

TEST(SvgWriterTest, ArcHelpers) {
  // Three points on one line define no circle, so both helpers fall back to the straight chord.
  EXPECT_EQ(arc_svg_path({0, 0}, {1, 1}, {2, 2}), "M0 0 L2 2");
  EXPECT_EQ(arc_to_polyline({0, 0}, {1, 1}, {2, 2}, 4).size(), 2u);
  EXPECT_EQ(arc_svg_path({1, 0}, {0, 1}, {-1, 0}), "M1 0 A1 1 0 0 1 -1 0");
  auto half = arc_to_polyline({1, 0}, {0, 1}, {-1, 0}, 2);
  // Five points make four steps of 45 degrees over the half circle, which puts index 2 at its top.
  EXPECT_EQ(half.size(), 5u);
  EXPECT_NEAR(half[2].y, 1, 1e-12);
  auto mid = arc_midpoint_from_angle({1, 0}, {-1, 0}, 180);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->x, 0, 1e-9);
  // Half a turn between these ends may pass on either side, so the sign of y is left open.
  EXPECT_NEAR(std::fabs(mid->y), 1, 1e-9);
  EXPECT_FALSE(arc_midpoint_from_angle({1, 0}, {-1, 0}, 0));
  // Style 5 alternates three drawn parts with three gaps. Style 1 needs no pattern, and a width of
  // 0 cannot give one.
  EXPECT_EQ(dash_pattern_for_line_style(5, 1)->size(), 6u);
  EXPECT_FALSE(dash_pattern_for_line_style(1, 1));
  EXPECT_FALSE(dash_pattern_for_line_style(2, 0));
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
