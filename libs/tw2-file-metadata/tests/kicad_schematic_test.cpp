/*
 * Parses small schematic texts, draws them and searches the resulting SVG for exact fragments, so
 * the expectations depend on number formatting and attribute order as much as on geometry. Most
 * drawing tests pass a body through draw_schematic, which wraps it in a kicad_sch list, hands the
 * parsed tree to the drawing code with a fresh SvgWriter, and keeps both the result and the
 * finished markup. The result carries the view and a tally of skipped items by kind, which the
 * tests compare separately from the markup. Paper sizes, title block fields and the worksheet
 * frame are tested by calling their functions directly.
 */
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "tw2/file_metadata/extractors/kicad/schematic_page.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"

namespace tw2::file_metadata::kicad {
namespace {

// A text that does not parse records a failure but does not stop the test; the caller goes on with
// an empty node.
SexprNode parse_schematic(std::string_view text) {
  auto root = parse_kicad_sexpr({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(root) << text;
  return root.value_or(SexprNode{});
}

struct Drawn {
  std::optional<KicadDrawingResult> result;
  std::string svg;
};

// The version matters because image sizes and the meaning of "~" depend on it; tests of those pass
// their own.
Drawn draw_schematic(std::string_view body, std::string_view version = "20231120") {
  const SexprNode root = parse_schematic("(kicad_sch (version " + std::string(version) + ") " + std::string(body) + ")");
  SvgWriter writer(kSchematicLayers);
  Drawn out;
  out.result = draw_kicad_schematic(root, writer);
  // finish consumes the writer, so it must come after the drawing. The view here is a fixed A4
  // page on white, not the view in the result, so a page of another size would not change it.
  out.svg = std::move(writer).finish({0, 0, 297, 210}, {1, 255, 255, 255});
  return out;
}

// The search resumes one character after each hit, so overlapping occurrences are counted too.
std::size_t count_in_schematic(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KicadSchematicPageTest, PaperSizes) {
  // Names match without regard to case, and portrait swaps the two sides. An unknown name, or a
  // User side of 0.5, falls back to 297 by 210, and portrait does not turn that fallback. User
  // without numbers has a default of its own, 17 by 11 inches.
  const struct {
    const char* paper;
    double w, h;
  } cases[] = {{"", 297, 210},
               {"(paper \"a3\")", 420, 297},
               {"(paper \"A3\" portrait)", 297, 420},
               {"(paper \"USLetter\")", 279.4, 215.9},
               {"(paper \"User\" 100 50)", 100, 50},
               {"(paper \"User\" 0.5 50)", 297, 210},
               {"(paper \"User\")", 431.8, 279.4},
               {"(paper \"A6\" portrait)", 297, 210},
               {"(paper \"Legal\")", 297, 210}};
  for (const auto& c : cases) {
    const PageSize p = read_paper_size(parse_schematic(std::string("(kicad_sch ") + c.paper + ")"));
    EXPECT_DOUBLE_EQ(p.width, c.w) << c.paper;
    EXPECT_DOUBLE_EQ(p.height, c.h) << c.paper;
  }
}

TEST(KicadSchematicPageTest, TitleBlockAndVariables) {
  const SexprNode root = parse_schematic(
      R"((kicad_sch (generator_version "8.0") (title_block (title "T ${TITLE}") (rev "B") (comment 5 "five")
           (comment +2 "two") (comment + "sign") (comment 1 "one"))))");
  const KicadTitleBlock b = read_title_block(root);
  EXPECT_EQ(b.title, "T ${TITLE}");
  // Comments are placed by their number, not by their order in the file. "+2" reads as 2, while 5
  // lies outside the four slots and a bare sign is no number, so both are dropped.
  EXPECT_EQ(b.comments, (std::array<std::string, 4>{"one", "two", "", ""}));
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Title: ${TITLE}", "Title: T ${TITLE}"},
               {"${KICAD_VERSION}", "KiCad 8.0"},
               {"Size: ${PAPER}", "Size: A4"},
               {"Id: ${#}/${##}", "Id: 1/1"},
               {"${UNKNOWN} ${REVISION}", "${UNKNOWN} B"},
               {"${COMMENT2}${FILENAME}", "two"},
               {"open ${TITLE", "open ${TITLE"}};
  // Expansion is a single pass: the title's own ${TITLE} stays as text, which also keeps a title
  // that names itself from expanding for ever. Unknown names and an unclosed brace are left as
  // written, whereas FILENAME becomes empty.
  for (const auto& c : cases) EXPECT_EQ(expand_worksheet_text(c.in, b, root), c.out) << c.in;
}

TEST(KicadSchematicPageTest, WorksheetTicksAndLabels) {
  SvgWriter w(1);
  draw_worksheet(w, {297, 210}, {}, parse_schematic("(kicad_sch)"));
  const std::string a4 = std::move(w).finish({0, 0, 297, 210}, {});
  // Five ticks divide the long sides into six fields and three ticks divide the short sides into
  // four. That is why the labels below end at 6 and D, each found on two opposite sides, and why 7
  // and E must be absent.
  EXPECT_EQ(count_in_schematic(a4, "<line"), 2 * 5 + 2 * 3 + 6);  // ticks on four sides, title block lines
  for (const char* label : {">6<", ">D<"}) EXPECT_EQ(count_in_schematic(a4, label), 2u) << label;
  for (const char* label : {">7<", ">E<"}) EXPECT_EQ(count_in_schematic(a4, label), 0u) << label;
  SvgWriter small(1);
  // A page of 20 by 20 leaves no room for the frame, which tests what is drawn when the repeats do
  // not fit at all.
  draw_worksheet(small, {20, 20}, {}, parse_schematic("(kicad_sch)"));
  const std::string tiny = std::move(small).finish({0, 0, 20, 20}, {});
  EXPECT_EQ(count_in_schematic(tiny, "<polygon"), 2u);  // outer border and title block box only
  EXPECT_EQ(count_in_schematic(tiny, "<line x1=\"60\""), 2u);  // the first tick of each repeat is drawn regardless
  // Under 22 high every tick's inner end leaves the frame although its outer end lies on it.
  SvgWriter flat(1);
  draw_worksheet(flat, {300, 20}, {}, parse_schematic("(kicad_sch)"));
  const std::string strip = std::move(flat).finish({0, 0, 300, 20}, {});
  // The length of 300 would hold several ticks along the long sides, yet just the first of each of
  // the four repeats remains.
  EXPECT_EQ(count_in_schematic(strip, "<line"), 4 + 6);  // first tick of each repeat, title block lines
}

TEST(KicadSchematicTest, TalliesAndRequiredData) {
  auto d = draw_schematic("");
  ASSERT_TRUE(d.result);
  EXPECT_TRUE(d.result->skipped.empty());
  EXPECT_DOUBLE_EQ(d.result->view.width, 297);
  // Items that lack needed data are tallied: a wire or polyline with one point, a junction with no
  // position. An unknown element counts once per occurrence. The alias, the font flag and the
  // hidden label draw nothing either, but are understood and so do not appear in the tally.
  d = draw_schematic(R"((wire (pts (xy 0 0))) (junction (diameter 1)) (frobnicate) (frobnicate 2) (bus_alias "x")
              (embedded_fonts no) (label "hidden" (at 1 1 0) (effects (hide yes))) (polyline (pts (xy 1 1)))
              (sheet (at 1 1) (size 0 0) (property "Sheetname" "S" (at 1 1 0))))");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->skipped, (SkippedKinds{{"frobnicate", 2}, {"junction", 1}, {"polyline", 1}, {"wire", 1}}));
  EXPECT_EQ(count_in_schematic(d.svg, ">S<"), 1u);  // a sheet of no size still shows its name
  // A root of another kind gives no result at all, unlike an empty schematic. Dereferencing the
  // pointer supplies an lvalue writer, which lives until the end of the statement.
  EXPECT_FALSE(draw_kicad_schematic(parse_schematic("(kicad_pcb)"), *std::make_unique<SvgWriter>(1)));
  // A list opening with a quoted string names no element: neither tallied nor drawn.
  d = draw_schematic(R"(("frobnicate") ("wire" (pts (xy 0 0) (xy 5 5))))");
  ASSERT_TRUE(d.result);
  EXPECT_TRUE(d.result->skipped.empty());
  // The wire has two valid points, so it would draw a line ending at x 5 if its quoted head were
  // accepted as a name.
  EXPECT_EQ(count_in_schematic(d.svg, "x2=\"5\""), 0u) << d.svg;
}

TEST(KicadSchematicTest, Labels) {
  auto d = draw_schematic(R"((label "N1" (at 10 20 180) (effects (font (size 1 1)))))");
  // Centre becomes right for 180 degrees, lifted by 0.15 x 1 + 0.125.
  EXPECT_NE(d.svg.find("translate(10 19.725)"), std::string::npos) << d.svg;
  // SVG's end anchor is the right justification, so the text of a label turned by 180 degrees runs
  // to the left of its point.
  EXPECT_NE(d.svg.find("text-anchor=\"end\""), std::string::npos);
  d = draw_schematic(R"((global_label "G" (at 0 0 0) (effects (font (size 1 1)))))");
  const auto poly = d.svg.find("<polygon points=\"0,0 ");
  // The offset 17 used below is the length of the searched prefix up to and including the opening
  // quote, so points holds just the attribute's value.
  ASSERT_NE(poly, std::string::npos);
  // Both ends pointed: six points, the first and fourth on the axis.
  const std::string points = d.svg.substr(poly + 17, d.svg.find('"', poly + 17) - poly - 17);
  // Points are separated by single spaces, so five spaces mean six points.
  EXPECT_EQ(count_in_schematic(points, " "), 5u) << points;
  EXPECT_TRUE(points.starts_with("0,0 ")) << points;
  d = draw_schematic(R"((label "L" (at 5 5 0) (property "Refs" "${INTERSHEET_REFS}" (at 5 6 0)) (property "X" "a${INTERSHEET_REFS}" (at 5 6 0))
              (property "Shown" "v" (at 5 6 0) (show_name yes))))");
  // The reference variable must leave no trace, whether it is the whole property text or follows
  // other characters. A property with show_name gets its name and a colon in front of the value.
  EXPECT_EQ(count_in_schematic(d.svg, "INTERSHEET"), 0u);
  EXPECT_EQ(count_in_schematic(d.svg, ">Shown: v<"), 1u);
}

TEST(KicadSchematicTest, TextsLoseOnlyTrailingLineFeeds) {
  // "a\r\n\r" is left: two lines, so the first baseline sits above the centred single-line one (0.5).
  const auto d = draw_schematic(R"((text "a\r\n\r\n\n" (at 10 10 0) (effects (font (size 1 1)))))");
  // Lines are 1.62 sizes apart and the block is centred, so a second line raises the first
  // baseline by 0.81: 0.5 - 0.81 = -0.31. The raw C++ string leaves the escapes for the schematic
  // parser to decode.
  EXPECT_NE(d.svg.find("<tspan x=\"0\" y=\"-0.31\">a</tspan>"), std::string::npos) << d.svg;
}

TEST(KicadSchematicTest, ShapesWithTwoPointsStayOpen) {
  auto d = draw_schematic(R"((polyline (pts (xy 0 0) (xy 5 5)) (fill (type color) (color 1 2 3 1)))
                   (polyline (pts (xy 0 0) (xy 5 5) (xy 9 0)) (fill (type color) (color 1 2 3 1))))");
  // Two points enclose no area, so the fill is ignored and the shape stays a polyline; a third
  // point turns it into a closed, filled polygon.
  EXPECT_NE(d.svg.find("<polyline points=\"0,0 5,5\" fill=\"none\""), std::string::npos) << d.svg;
  EXPECT_NE(d.svg.find("<polygon points=\"0,0 5,5 9,0\" fill=\"rgb(1,2,3)\""), std::string::npos);
}

TEST(KicadSchematicTest, RuleAreaOutlineTakesItsOwnStrokeColour) {
  // Without a usable colour the outline falls back to red, and a negative width removes the stroke
  // altogether.
  const struct {
    const char* stroke;
    const char* expected;
  } cases[] = {
      {"(stroke (width 0.2) (type dash) (color 0 0 255 1))", "stroke=\"rgb(0,0,255)\""},
      {"(stroke (width 0.2) (type dash) (color 0 0 255 0))", "stroke=\"rgb(255,0,0)\""},  // alpha 0: no colour
      {"(stroke (width 0.2) (type dash))", "stroke=\"rgb(255,0,0)\""},
      {"(stroke (width -1))", "stroke=\"none\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stroke);
    const auto d = draw_schematic("(rule_area (polyline (pts (xy 0 0) (xy 5 0) (xy 5 5)) " + std::string(c.stroke) + "))");
    ASSERT_TRUE(d.result);
    const auto at = d.svg.find("<polygon points=\"0,0 5,0 5,5\"");
    ASSERT_NE(at, std::string::npos) << d.svg;
    // The search is limited to this polygon's own tag, as another element with the same stroke
    // would otherwise satisfy it.
    EXPECT_NE(d.svg.substr(at, d.svg.find("/>", at) - at).find(c.expected), std::string::npos)
        << d.svg.substr(at, 200);
  }
}

// Builds the skeleton of a PNG: signature and chunks with an empty IDAT and zero checksums. It
// suits tests that need the size and density from the headers, not the pixels. ppm is the density
// in pixels per metre; without it the pHYs chunk is left out.
std::string png_base64(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> ppm) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  // PNG integers are big-endian, so the highest byte is appended first.
  auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(v >> s);
  };
  // Each chunk is length, type, data, checksum. The 13 bytes are two sizes of four and five single
  // bytes; those five need an explicit length because a plain C string would end at the first
  // zero.
  be(13), b += "IHDR", be(w), be(h), b += std::string("\x08\x06\0\0\0", 5), be(0);
  // The nine bytes are the two densities and a unit byte, where 1 means metres.
  if (ppm) be(9), b += "pHYs", be(*ppm), be(*ppm), b += '\x01', be(0);
  be(0), b += "IDAT", be(0), be(0), b += "IEND", be(0);
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(b.data()), b.size());
  std::string out(text);
  // GLib allocated the text, so g_free must release it, after the copy into out.
  g_free(text);
  return out;
}

TEST(KicadSchematicTest, ImagesSizeAndBudget) {
  const std::string dpi254 = png_base64(600, 300, 10000);  // 254 dots per inch
  // Up to version 20230121 the file's density is ignored and 300 dots per inch assumed: 600 / 300
  // x 25.4 = 50.8. From 20230122 the file's 254 counts: 600 / 254 x 25.4 = 60.
  const struct {
    std::string version;
    const char* width;
  } cases[] = {{"20230121", "width=\"50.8\""}, {"20230122", "width=\"60\""}};
  for (const auto& c : cases) {
    auto d = draw_schematic("(image (at 50 50) (data \"" + dpi254 + "\"))", c.version);
    EXPECT_NE(d.svg.find(c.width), std::string::npos) << c.version << d.svg.substr(d.svg.find("<image"), 120);
  }
  // 36 million pixels are too many for one image, which is then tallied as skipped instead of
  // failing the drawing.
  auto d = draw_schematic("(image (at 0 0) (data \"" + png_base64(6000, 6000, std::nullopt) + "\"))");
  EXPECT_EQ(d.result->skipped, (SkippedKinds{{"image", 1}}));
  const std::string big = "(image (at 0 0) (data \"" + png_base64(5000, 5000, std::nullopt) + "\"))";
  d = draw_schematic(big + big + big);
  // Images also share a budget: two of 25 million pixels fit, and the third is left out although
  // its size alone is acceptable.
  EXPECT_EQ(count_in_schematic(d.svg, "<image"), 2u);
  d = draw_schematic("(image (at 0 0) (data \"not base64!\"))");
  EXPECT_EQ(d.result->skipped, (SkippedKinds{{"image", 1}}));
}

// Shared symbols for the tests below. In a name such as "U_2_1" the first number is the unit and
// the second the body style; unit 0 belongs to all units. Dev:R2 has no graphics of its own, and
// the two units of Dev:U have different shapes, so the markup shows which one was drawn.
constexpr std::string_view kLibrary = R"(
  (lib_symbols
    (symbol "Dev:R" (pin_names (offset 0))
      (symbol "R_0_1" (rectangle (start -1 -2) (end 1 2) (stroke (width 0.25)) (fill (type none))))
      (symbol "R_1_1" (pin passive inverted (at 0 3.81 270) (length 2.54) (name "~" (effects (font (size 1 1))))
                        (number "1" (effects (font (size 1 1)))))))
    (symbol "Dev:R2" (extends "R") (pin_numbers hide))
    (symbol "Dev:U" (symbol "U_1_1" (rectangle (start 0 0) (end 1 1))) (symbol "U_2_1" (circle (center 5 5) (radius 1)))))
)";

TEST(KicadSchematicTest, Symbols) {
  EXPECT_EQ(unit_letters(1), "A");
  EXPECT_EQ(unit_letters(26), "Z");
  // After Z the letters go on like spreadsheet columns: 27 is one full round of 26 plus one, hence
  // AA.
  EXPECT_EQ(unit_letters(27), "AA");
  EXPECT_EQ(unit_letters(28), "AB");
  auto d = draw_schematic(std::string(kLibrary) + R"(
    (symbol (lib_id "Dev:Missing") (at 10 10 0) (property "Reference" "Q1" (at 10 8 0)))
    (symbol (lib_id "Dev:U") (at 50 50 0) (unit 2) (property "Reference" "U?" (at 50 48 0))
      (instances (project "p" (path "/x" (reference "U7") (unit 2)))))
    (symbol (lib_id "Dev:R2") (at 20 20 0) (property "Value" "~" (at 20 22 0)))
  )");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->skipped, (SkippedKinds{{"symbol", 1}}));
  EXPECT_EQ(count_in_schematic(d.svg, ">Q1<"), 1u);  // fields of an unresolved symbol still show
  // The reference in the instance data replaces the property's "U?", and unit 2 of a symbol with
  // several units adds the letter B.
  EXPECT_EQ(count_in_schematic(d.svg, ">U7B<"), 1u);
  // Library coordinates have y pointing up and the sheet has it pointing down, so the centre (5,
  // 5) placed at (50, 50) lands at (55, 45).
  EXPECT_EQ(count_in_schematic(d.svg, "<circle cx=\"55\" cy=\"45\""), 1u);  // unit 2 only
  EXPECT_EQ(count_in_schematic(d.svg, ">~<"), 0u);
  // The derived symbol draws its base's graphics: body, inverted pin with its bubble.
  EXPECT_NE(d.svg.find("<polygon points=\"19,22 21,22 21,18 19,18\""), std::string::npos) << d.svg;
  // The pin starts at 20 - 3.81 = 16.19 and its 2.54 length ends at 18.73 on the sheet; the
  // bubble's centre lies one radius before that, at 18.095.
  EXPECT_NE(d.svg.find("<circle cx=\"20\" cy=\"18.095\" r=\"0.635\""), std::string::npos) << d.svg;
  EXPECT_EQ(count_in_schematic(d.svg, "rgb(169,0,0)"), 0u);  // pin numbers hidden by the derived symbol
  auto later = draw_schematic(std::string(kLibrary) + R"((symbol (lib_id "Dev:R2") (at 20 20 0) (property "Value" "~" (at 20 22 0))))",
                    "20250318");
  // In older versions a lone "~" stands for an empty text and is not drawn; in this version it is
  // an ordinary character.
  EXPECT_EQ(count_in_schematic(later.svg, ">~<"), 2u);  // the value, and the pin name "~"
}

TEST(KicadSchematicTest, IncompleteSymbolItemsAreTalliedOncePerPlacement) {
  auto d = draw_schematic(R"(
    (lib_symbols (symbol "Dev:B" (symbol "B_1_1" (pin passive line (length 2.54)) (circle (center 0 0)))))
    (symbol (lib_id "Dev:B") (at 10 10 0))
    (symbol (lib_id "Dev:B") (at 20 10 0))
  )");
  ASSERT_TRUE(d.result);
  // The pin has no position and the circle no radius. Each of the two placements adds one to both
  // kinds.
  EXPECT_EQ(d.result->skipped, (SkippedKinds{{"circle", 2}, {"pin", 2}}));
}

TEST(KicadSchematicTest, SymbolTextsLoseOnlyTrailingLineFeeds) {
  // As for sheet texts, "a\r\n\r" is left: two lines, the first baseline above the single-line one.
  auto d = draw_schematic(R"(
    (lib_symbols (symbol "Dev:T" (symbol "T_1_1" (text "a\r\n\r\n\n" (at 0 0 0) (effects (font (size 1 1)))))))
    (symbol (lib_id "Dev:T") (at 10 10 0)))");
  EXPECT_NE(d.svg.find("<tspan x=\"0\" y=\"-0.31\">a</tspan>"), std::string::npos) << d.svg;
}

TEST(KicadSchematicTest, LongUnitNumbersStillSelectUnits) {
  // A unit number too long for any instance's unit names a unit of its own, never the drawn one.
  auto d = draw_schematic(R"(
    (lib_symbols (symbol "Dev:L" (symbol "L_1_1" (rectangle (start 0 0) (end 1 1)))
                                  (symbol "L_123456789012345678901234567890_1" (circle (center 5 5) (radius 1)))))
    (symbol (lib_id "Dev:L") (at 10 10 0) (property "Reference" "L1" (at 10 8 0))))");
  ASSERT_TRUE(d.result);
  // Had the long number overflowed to 0 or 1, the circle would be taken as part of the drawn unit.
  EXPECT_EQ(count_in_schematic(d.svg, "<circle"), 0u) << d.svg;
  // The oversized number still counts as a further unit, so the reference gets a unit letter.
  EXPECT_EQ(count_in_schematic(d.svg, ">L1A<"), 1u) << d.svg;
}

TEST(KicadSchematicTest, DoNotPopulate) {
  // The colour is pulled close to grey, while its alpha passes through unchanged.
  const DrawColor dim = dim_for_dnp({0.5, 0x84, 0, 0});  // L = 66
  EXPECT_EQ(std::tuple(dim.alpha, dim.r, dim.g, dim.b), std::tuple(0.5, 156, 155, 153));
  auto d = draw_schematic(std::string(kLibrary) + R"((symbol (lib_id "Dev:R") (at 20 20 0) (dnp yes)))");
  // These are the two strokes of the cross laid over a part that is not to be fitted; the body
  // behind it takes the dimmed colour checked next.
  EXPECT_EQ(count_in_schematic(d.svg, "stroke=\"rgb(220,9,13)\" stroke-opacity=\"0.85\""), 2u) << d.svg;
  EXPECT_NE(d.svg.find("stroke=\"rgb(156,155,153)\""), std::string::npos);
}

TEST(KicadSchematicTest, BudgetOverflowFails) {
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "(text \"" + std::string(30, 'x') + "\" (at 1 1 0))";
  SvgWriter writer(kSchematicLayers);
  // A text costs 60 per character and 80 per line, here 30 x 60 + 80 = 1880, so at most 53 of the
  // 2000 fit. Running out must give no result, not a partial drawing.
  writer.budget().set_limit(100'000);
  EXPECT_FALSE(draw_kicad_schematic(parse_schematic("(kicad_sch " + many + ")"), writer));
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
