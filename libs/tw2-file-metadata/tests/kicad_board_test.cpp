/*
 * Checks how KiCad boards are read and drawn, with board text written inline. The helpers form a
 * chain: text is parsed to a tree, the tree is read into a board model, and the model is drawn to
 * SVG together with the view it should be shown in. Model tests look at items, skipped kinds and
 * limits on values; drawing tests search the SVG for colours, shapes and their order. Since SVG
 * paints in document order, the position of a match stands for what lies on top.
 */
#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw2::file_metadata::kicad {
namespace {

// A failed parse is recorded and an empty node returned, so that the test goes on and reports its
// own checks too.
SexprNode parse(std::string_view text) {
  auto root = parse_kicad_sexpr({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(root) << text;
  return root.value_or(SexprNode{});
}

// Wraps the body in a board with a fixed, supported version, so the tests need to write only the
// items they are about.
BoardModel board(std::string_view body) {
  auto model = read_kicad_board(parse("(kicad_pcb (version 20221018) " + std::string(body) + ")"));
  EXPECT_TRUE(model);
  return model.value_or(BoardModel{});
}

// Draws a board and returns the SVG. When nothing can be drawn, a 1 × 1 view stands in so that
// there is still text to return; whether drawing worked is told only through result.
std::string drawn(std::string_view body, std::optional<KicadDrawingResult>* result = nullptr) {
  const BoardModel model = board(body);
  SvgWriter writer(1);
  TextMeasurer measurer;
  auto r = draw_board(model, writer, measurer);
  if (result) *result = r;
  return std::move(writer).finish(r ? r->view : ViewBox{0, 0, 1, 1}, kBoardBackground);
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches would be counted as well.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KicadBoardModelTest, CopperStackAndLayers) {
  const BoardModel m = board(
      R"((layers (0 "F.Cu" signal) (2 "In2.Cu" signal) (1 "In1.Cu" signal) (3 "In1.Cu" signal) (4 "In31.Cu" signal)
                 (31 "B.Cu" signal))
         (footprint "R" (at 10 10) (pad "1" thru_hole circle (at 0 0) (size 1 1) (drill 0.5) (layers "*.Cu" "*.Mask")))
         (footprint "R" (at 1000001 0) (pad "1" smd rect (at 0 0) (size 1 1) (layers "F.Cu")) (fp_line (start 0 0) (end 1 1) (layer "F.SilkS")))
         (segment (start 0 0) (end 1 1) (width 0.2) (layer "In31.Cu"))
         (footprint "R" (at 0 0) (pad "1" smd weird (at 0 0) (size 1 1) (layers "F.Cu")))
         (dimension (x 1)) (gr_bbox (start 0 0)))");
  // The stack follows the inner layers' numbers, not the order in the file. The second In1.Cu is
  // merged with the first, and In31.Cu is left out because it lies past the last inner layer.
  EXPECT_EQ(m.copper_stack, (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  // Dropped are the footprint at x = 1000001, past the coordinate limit, together with its pad and
  // line, and the pad with an unknown shape. Neither shows up among the skipped kinds.
  ASSERT_EQ(m.items.size(), 2u);  // the pad, and the segment on a layer that is never drawn
  const auto& pad = std::get<BoardPad>(m.items[0].value);
  // "*.Cu" expands to the copper layers of this board and "*.Mask" to front and back.
  EXPECT_EQ(pad.layers, (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu", "F.Mask", "B.Mask"}));
  EXPECT_DOUBLE_EQ(pad.position.x, 10);
  ASSERT_TRUE(pad.hole);
  EXPECT_DOUBLE_EQ(pad.hole->width, 0.5);
  EXPECT_EQ(m.skipped, (SkippedKinds{{"dimension", 1}, {"gr_bbox", 1}}));
  EXPECT_FALSE(layer_color("In31.Cu"));
}

TEST(KicadBoardModelTest, OnlyNamedKindsAreTalliedAsSkipped) {
  // The entry headed by a list and the one with an empty name have no kind to report, so they
  // vanish without being counted. Repeated kinds are added up.
  const BoardModel m = board(R"(((x) 1) (target plus) (image (at 0 0)) (image (at 1 1)) ("" 2))");
  EXPECT_TRUE(m.items.empty());
  EXPECT_EQ(m.skipped, (SkippedKinds{{"image", 2}, {"target", 1}}));
}

TEST(KicadBoardModelTest, TextVariables) {
  // Footprint fields are found whatever the case of their name. The library identifier is split at
  // the colon into library and footprint name, and an unknown or unclosed variable stays as
  // written.
  const TextVariables fp = {{"Reference", "U3"}, {"Value", "10k"}};
  const TextVariables brd = {{"TITLE", "Main"}};
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"${REFERENCE}", "U3"},
      {"${value} on ${TITLE}", "10k on Main"},
      {"${FOOTPRINT_LIBRARY}/${FOOTPRINT_NAME}", "Lib/R_0805"},
      {"${NOWHERE}", "${NOWHERE}"},
      {"${title}", "${title}"},  // board variables match exactly
      {"a ${TITLE", "a ${TITLE"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_board_text_variables(c.in, fp, "Lib:R_0805", brd), c.out) << c.in;
  const TextVariables huge = {{"BIG", std::string(300, 'x')}};
  EXPECT_EQ(expand_board_text_variables("${BIG}", huge, "", {}).size(), 256u);
  // The first value is cut to 256 characters. A second one would make the 12-character text grow
  // by 500 in total, which is refused, so the later name stays while the earlier replacement is
  // kept.
  EXPECT_EQ(expand_board_text_variables("${BIG}${BIG}", huge, "", {}), std::string(256, 'x') + "${BIG}");
  // Without a colon the whole identifier is the footprint name.
  EXPECT_EQ(expand_board_text_variables("${FOOTPRINT_NAME}", {}, "Bare", {}), "Bare");
  // Outside a footprint there is no library identifier to split.
  EXPECT_EQ(expand_board_text_variables("${FOOTPRINT_LIBRARY}:${FOOTPRINT_NAME}", {}, std::nullopt, brd),
            "${FOOTPRINT_LIBRARY}:${FOOTPRINT_NAME}");
  // The title block comes after the text that uses it, so board variables must be gathered before
  // texts are expanded. The footprint variable resolves only for the text inside the footprint.
  const BoardModel model = board(
      R"((gr_text "${FOOTPRINT_NAME} ${TITLE}" (at 1 1) (layer "F.SilkS"))
         (title_block (title "Main"))
         (footprint "Lib:R" (at 0 0) (fp_text user "${FOOTPRINT_NAME}" (at 0 0) (layer "F.SilkS"))))");
  std::vector<std::string> texts;
  for (const auto& item : model.items)
    if (const auto* t = std::get_if<BoardText>(&item.value)) texts.push_back(t->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"${FOOTPRINT_NAME} Main", "R"}));
}

TEST(KicadBoardModelTest, TextVariableLimitsCountCharacters) {
  auto repeat = [](std::size_t n, std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The leading "a" makes the length odd: cutting at 256 bytes would split a two-byte character,
  // as 1 + 127 × 2 = 255.
  const std::string short_value = "a" + repeat(200, "\xC3\xA9");
  const std::string long_value = repeat(300, "\xC3\xA9");
  // The growth allowed depends on the text's own length. With these 600 characters the 401-byte
  // value fits, and even 512 bytes do; the four characters of "${V}" alone allow neither.
  const std::string pad(600, 'x');
  const struct {
    std::string value;
    std::string in;
    std::string out;
  } cases[] = {
      // 201 characters but 401 bytes: more growth than allowed, so the name stays.
      {short_value, "${V}", "${V}"},
      {short_value, "${V}" + pad, short_value + pad},
      // Cut to 256 characters (512 bytes), still too much growth for a short text.
      {long_value, "${V}", "${V}"},
      {long_value, "${V}" + pad, repeat(256, "\xC3\xA9") + pad},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_board_text_variables(c.in, {{"V", c.value}}, "", {}), c.out) << c.in.size();
}

TEST(KicadBoardModelTest, TextBoxAnchorOutsideTheLimitDropsTheText) {
  // Margins run left, top, right, bottom. With left and bottom alignment the anchor is x = 0 + 1
  // and y = 5 - 1 = 4; a left margin of 2000000 or a bottom one of -2000000 moves it past the
  // limit of a million.
  const struct {
    const char* margins;
    std::size_t texts;
  } cases[] = {{"(margins 1 1 1 1)", 1}, {"(margins 2000000 1 1 1)", 0}, {"(margins 1 1 1 -2000000)", 0}};
  for (const auto& c : cases) {
    const BoardModel model = board(std::string(R"((gr_text_box "t" (start 0 0) (end 10 5) (layer "F.SilkS") )") +
                                   c.margins + R"( (border yes) (effects (font (size 1 1)) (justify left bottom))))");
    std::size_t texts = 0, shapes = 0;
    for (const auto& item : model.items) {
      if (const auto* t = std::get_if<BoardText>(&item.value)) {
        ++texts;
        EXPECT_EQ(t->position.x, 1);
        EXPECT_EQ(t->position.y, 4);
      }
      shapes += std::holds_alternative<BoardShape>(item.value);
    }
    EXPECT_EQ(texts, c.texts) << c.margins;
    EXPECT_EQ(shapes, 1u) << c.margins;  // the border stays
  }
}

TEST(KicadBoardModelTest, TextBoxWithAStrokeWidthPastTheLimitIsDropped) {
  // The limit itself is still accepted. One step beyond, the text goes as well as its border,
  // unlike a bad margin, which costs only the text.
  const struct {
    const char* width;
    std::size_t items;
  } cases[] = {{"0.2", 2}, {"1000000", 2}, {"1000001", 0}};
  for (const auto& c : cases) {
    const BoardModel model = board(std::string(R"((gr_text_box "t" (start 0 0) (end 10 5) (layer "F.SilkS") (border yes) (stroke (width )") +
                                   c.width + R"() (type solid)) (effects (font (size 1 1)))))");
    EXPECT_EQ(model.items.size(), c.items) << c.width;
  }
}

TEST(KicadBoardModelTest, TextWithAStrokeThicknessPastTheLimitIsDropped) {
  // The line in each board keeps it drawable after the text is dropped, so a count of zero
  // polygons means the box is gone and not that drawing failed.
  const struct {
    const char* thickness;
    std::size_t texts;
  } cases[] = {{"0.15", 1}, {"1000000", 1}, {"1000001", 0}};
  for (const auto& c : cases) {
    const std::string body = std::string(R"((gr_line (start 0 0) (end 10 10) (layer "F.SilkS"))
         (gr_text "AB" (at 5 5) (layer "F.SilkS" knockout) (effects (font (size 1 1) (thickness )") +
                             c.thickness + ")))))";
    std::size_t texts = 0;
    for (const auto& item : board(body).items) texts += std::holds_alternative<BoardText>(item.value);
    EXPECT_EQ(texts, c.texts) << c.thickness;
    // The knock-out box grows with the thickness and would paint over the board.
    EXPECT_EQ(count(drawn(body), "<polygon"), c.texts) << c.thickness;
  }
}

TEST(KicadBoardModelTest, TrapezoidDeltaPastTheLimitDropsThePad) {
  // The limit holds for the size of either component, whatever its sign, and a delta of exactly
  // 1000000 is still allowed.
  const struct {
    const char* delta;
    std::size_t pads;
  } cases[] = {{"0 0.2", 1}, {"1000000 0", 1}, {"0 1000001", 0}, {"-1000001 0", 0}};
  for (const auto& c : cases) {
    const std::string body = std::string(R"((segment (start 0 0) (end 10 0) (width 0.2) (layer "F.Cu"))
         (footprint "R" (at 5 5) (pad "1" smd trapezoid (at 0 0) (size 1 1) (rect_delta )") +
                             c.delta + R"() (layers "F.Cu"))))";
    std::size_t pads = 0;
    for (const auto& item : board(body).items) pads += std::holds_alternative<BoardPad>(item.value);
    EXPECT_EQ(pads, c.pads) << c.delta;
    // Without an outline the pads frame the view; a dropped one leaves it to the track.
    std::optional<KicadDrawingResult> result;
    drawn(body, &result);
    ASSERT_TRUE(result) << c.delta;
    if (c.pads == 0) {
      // The track alone spans about 10 units plus margins, so a width near a million would mean
      // that the pad still counts.
      EXPECT_LT(result->view.width, 20) << c.delta;
    }
  }
}

TEST(KicadBoardModelTest, VersionRefusal) {
  // 20260616 is the first version refused; the one before it still gives no reason. The check
  // returns the reason for refusing, so an empty result means the board can be read.
  EXPECT_EQ(check_board_version(parse("(kicad_pcb (version 20260616))")), "kicad11_transform");
  EXPECT_FALSE(check_board_version(parse("(kicad_pcb (version 20260615))")));
  SvgWriter w(1);
  TextMeasurer m;
  // The same drawable outline is used for both versions, so only the version can explain the
  // different outcome.
  EXPECT_FALSE(draw_kicad_document(parse("(kicad_pcb (version 20260616) (gr_line (start 0 0) (end 9 9) (layer \"Edge.Cuts\")))"), w, m));
  EXPECT_TRUE(draw_kicad_document(parse("(kicad_pcb (version 20260615) (gr_line (start 0 0) (end 9 9) (layer \"Edge.Cuts\")))"), w, m));
}

TEST(KicadBoardDrawingTest, LayerColours) {
  // In13.Cu and In20.Cu share a colour, while In12.Cu and In30.Cu have their own.
  const struct {
    const char* layer;
    std::uint8_t r, g, b;
  } cases[] = {{"F.Cu", 0xC8, 0x34, 0x34},   {"B.Cu", 0x4D, 0x7F, 0xC4},  {"Edge.Cuts", 0xD0, 0xD2, 0xCD},
               {"In1.Cu", 0x7F, 0xC8, 0x7F}, {"In12.Cu", 0xF7, 0x6F, 0x8E}, {"In13.Cu", 0xA7, 0xA5, 0xC6},
               {"In20.Cu", 0xA7, 0xA5, 0xC6}, {"In30.Cu", 0xF2, 0xED, 0xA1}};
  for (const auto& c : cases) {
    auto colour = layer_color(c.layer);
    ASSERT_TRUE(colour) << c.layer;
    EXPECT_EQ(std::tuple(colour->r, colour->g, colour->b), std::tuple(c.r, c.g, c.b)) << c.layer;
  }
  // Inner layers are numbered from 1 without leading zeros, so In0.Cu and In01.Cu are not copper
  // layers. Layers without a colour are not drawn.
  for (const char* none : {"F.Mask", "In0.Cu", "In01.Cu", "User.1"}) EXPECT_FALSE(layer_color(none)) << none;
}

TEST(KicadBoardDrawingTest, LayersInStackOrderWhateverTheFileOrder) {
  const std::string svg = drawn(
      R"((layers (0 "F.Cu" signal) (1 "In1.Cu" signal) (2 "In2.Cu" signal) (31 "B.Cu" signal))
         (gr_line (start 0 0) (end 9 0) (layer "Edge.Cuts") (width 0.1))
         (segment (start 1 1) (end 2 1) (width 0.2) (layer "F.Cu"))
         (gr_line (start 1 2) (end 2 2) (layer "F.SilkS") (width 0.1))
         (segment (start 1 3) (end 2 3) (width 0.2) (layer "In1.Cu"))
         (segment (start 1 4) (end 2 4) (width 0.2) (layer "B.Cu"))
         (segment (start 1 5) (end 2 5) (width 0.2) (layer "In2.Cu"))
         (gr_line (start 1 6) (end 2 6) (layer "B.SilkS") (width 0.1)))");
  // Back silkscreen, copper from the bottom up (inner layers from the highest), front silkscreen, outline.
  const char* order[] = {"rgb(232,178,167)", "rgb(77,127,196)", "rgb(206,125,44)", "rgb(127,200,127)",
                         "rgb(200,52,52)",   "rgb(242,237,161)", "rgb(208,210,205)"};
  std::size_t at = 0;
  for (const char* colour : order) {
    // Each search starts where the last colour was found, so the colours must appear in exactly
    // this sequence for the loop to get through.
    const auto found = svg.find(colour, at);
    ASSERT_NE(found, std::string::npos) << colour << " after " << at << ": " << svg;
    at = found;
  }
}

TEST(KicadBoardDrawingTest, FrameWithoutOutline) {
  std::optional<KicadDrawingResult> r;
  drawn(R"((segment (start 0 0) (end 100 0) (width 0) (layer "F.Cu"))
           (gr_text "x" (at 0 0) (layer "F.Mask")))",
        &r);
  ASSERT_TRUE(r);
  // The track spans x from 0 to 100, and the margin is 5 percent of that, so the view starts at -5
  // and is 110 wide. The text on F.Mask is not drawn and adds nothing.
  EXPECT_DOUBLE_EQ(r->view.x, -5);
  EXPECT_DOUBLE_EQ(r->view.width, 110);
  EXPECT_DOUBLE_EQ(r->view.height, 10);  // the margin is at least 1 mm, here 5
  // A zero width means a thousandth of the larger view side.
  const std::string svg = drawn(R"((segment (start 0 0) (end 100 0) (width 0) (layer "F.Cu")))");
  // The view is 110 wide, and 110 / 1000 = 0.11.
  EXPECT_NE(svg.find("stroke-width=\"0.11\""), std::string::npos) << svg;
  // An outline frames the board alone.
  drawn(R"((gr_rect (start 0 0) (end 10 10) (layer "Edge.Cuts") (width 0)) (segment (start 0 0) (end 100 0) (width 1) (layer "F.Cu")))", &r);
  ASSERT_TRUE(r);
  // Five percent of 10 would be 0.5, so the minimum margin of 1 applies: 10 + 2 × 1 = 12. The
  // track reaching x = 100 does not widen the view.
  EXPECT_DOUBLE_EQ(r->view.width, 12);
  EXPECT_FALSE(drawn("(gr_text \"x\" (at 0 0) (layer \"F.Mask\"))").empty());
  drawn("(gr_text \"x\" (at 0 0) (layer \"F.Mask\"))", &r);
  EXPECT_FALSE(r);
}

TEST(KicadBoardDrawingTest, TrackArcIsFramedByItsCurve) {
  // Three quarters of a circle of radius 10 about the origin: its three
  // points reach x = -7.07 only, the curve itself x = -10.
  std::optional<KicadDrawingResult> r;
  drawn(R"((arc (start 10 0) (mid -7.0710678 7.0710678) (end 0 -10) (width 0.2) (layer "F.Cu")))", &r);
  ASSERT_TRUE(r);
  // The curve touches all four extremes of the circle, so it spans 20 plus the track width of 0.2.
  // The margin is 5 percent of that, and half the width moves the edge to -10.1.
  const double margin = 0.05 * 20.2;
  EXPECT_NEAR(r->view.x, -10.1 - margin, 1e-6);
  EXPECT_NEAR(r->view.y, -10.1 - margin, 1e-6);
  EXPECT_NEAR(r->view.width, 20.2 + 2 * margin, 1e-6);
  EXPECT_NEAR(r->view.height, 20.2 + 2 * margin, 1e-6);
}

TEST(KicadBoardDrawingTest, PadsViasHolesAndZones) {
  const std::string svg = drawn(
      R"((layers (0 "F.Cu" signal) (1 "In1.Cu" signal) (2 "In2.Cu" signal) (31 "B.Cu" signal))
         (footprint "J" (at 5 5) (pad "1" thru_hole circle (at 0 0) (size 2 2) (drill 1) (layers "F.Cu" "B.Cu")))
         (via (at 1 1) (size 0.8) (drill 0.4) (layers "In2.Cu" "B.Cu"))
         (zone (layer "F.Cu") (filled_polygon (pts (xy 0 0) (xy 9 0) (xy 9 9))))
         (zone (layer "F.Cu") (keepout (tracks not_allowed)) (filled_polygon (pts (xy 0 0) (xy 1 0) (xy 1 1)))))");
  // The pad on both copper layers, its hole once with a rim.
  EXPECT_EQ(count(svg, "fill=\"rgb(200,52,52)\""), 2u);  // pad and zone on F.Cu
  EXPECT_EQ(count(svg, "fill=\"rgb(77,127,196)\""), 1u);  // pad on B.Cu
  // The pad's drill is painted once, although the pad itself is drawn on two layers.
  EXPECT_EQ(count(svg, "fill=\"rgb(0,16,35)\" stroke=\"rgb(227,183,46)\""), 1u);
  // The via takes the colour of In2.Cu, the first of its layers in the stack.
  EXPECT_NE(svg.find("<circle cx=\"1\" cy=\"1\" r=\"0.4\" fill=\"rgb(206,125,44)\""), std::string::npos) << svg;
  // Radii are half the file's values: size 0.8 gives 0.4 for the via and drill 0.4 gives 0.2 for
  // its hole.
  EXPECT_NE(svg.find("r=\"0.2\" fill=\"rgb(227,183,46)\" stroke=\"rgb(236,236,236)\""), std::string::npos);
  // The zone is beneath the layer's other items, at 60 percent.
  const auto zone_group = svg.find("opacity=\"0.6\"");
  ASSERT_NE(zone_group, std::string::npos);
  // The pad's circle has radius 1 about (5, 5), so its path begins at x = 6. Searching from the
  // zone group on proves that the pad is painted after it.
  EXPECT_NE(svg.find("<path d=\"M6 5A1 1", zone_group), std::string::npos);  // the F.Cu pad
}

TEST(KicadBoardDrawingTest, KnockedOutText) {
  const std::string svg = drawn(R"((gr_text "AB" (at 5 5) (layer "F.SilkS" knockout) (effects (font (size 1 1)))))");
  const auto box = svg.find("<polygon");
  const auto text = svg.find("<text");
  ASSERT_NE(box, std::string::npos);
  ASSERT_NE(text, std::string::npos);
  EXPECT_LT(box, text);
  // The box takes the silkscreen colour and the letters the dark colour also used for pad holes,
  // so they look cut out. That works only if the box is painted first.
  EXPECT_NE(svg.find("fill=\"rgb(242,237,161)\"", box), std::string::npos);
  EXPECT_NE(svg.find("rgb(0,16,35)", text), std::string::npos);
}

TEST(KicadBoardDrawingTest, PadOutlines) {
  std::size_t commands = 0;
  BoardPad pad;
  // Outlines are centred on the pad, so this one reaches from -2 to 2 and from -1 to 1. The oval's
  // ends have radius 1, half the shorter side. The circle takes its radius of 2 from the width and
  // ignores the height.
  pad.width = 4, pad.height = 2;
  const struct {
    PadShape shape;
    const char* path;
  } cases[] = {
      {PadShape::rect, "M-2 -1L2 -1L2 1L-2 1Z"},
      {PadShape::oval, "M-1 -1L1 -1A1 1 0 0 1 1 1L-1 1A1 1 0 0 1 -1 -1Z"},
      {PadShape::circle, "M2 0A2 2 0 0 1 -2 0A2 2 0 0 1 2 0Z"},
  };
  for (const auto& c : cases) {
    pad.shape = c.shape;
    EXPECT_EQ(pad_outline(pad, commands), c.path);
  }
  pad.shape = PadShape::roundrect;
  // Both ratios apply to the shorter side: 0.25 × 2 = 0.5. The top left corner becomes a straight
  // cut, and the other three become arcs of radius 0.5.
  pad.corner_ratio = 0.25;
  pad.chamfer_ratio = 0.25;
  pad.chamfer_corners = kChamferTopLeft;
  EXPECT_EQ(pad_outline(pad, commands),
            "M-2 -0.5L-1.5 -1L1.5 -1A0.5 0.5 0 0 1 2 -0.5L2 0.5A0.5 0.5 0 0 1 1.5 1L-1.5 1A0.5 0.5 0 0 1 -2 0.5Z");
  // The path just built has 9 commands, from M to Z. The counter thus holds the last outline
  // alone, not the sum over the calls above.
  EXPECT_EQ(commands, 9u);
  // The pad is turned about its own centre and then moved: corner (-2, -1) turns to (-1, 2) and
  // lands on (9, 2). With y pointing down, a positive angle turns counterclockwise.
  pad.angle = 90;
  pad.position = {10, 0};
  pad.shape = PadShape::rect;
  EXPECT_EQ(pad_outline(pad, commands), "M9 2L9 -2L11 -2L11 2Z");
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
