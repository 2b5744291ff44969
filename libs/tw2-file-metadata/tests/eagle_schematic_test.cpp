/*
 * Feeds hand-written EAGLE XML through the sniffer, the parser, the text helpers, the page drawing
 * and the whole preview. document() wraps the sheets of a test in a fixed set of layers, libraries
 * and parts, parse_eagle() turns the text into the model, and draw_first_page() turns the model
 * into SVG that is searched as plain text. Items that cannot be handled are tallied by name in
 * SkippedItems: the parser keeps its tally in the model, and drawing fills a separate one. The
 * fixed libraries contain one hole and two splines, so a document built on them starts with those
 * counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw2/file_metadata/extractors/eagle/preview.hpp"
#include "tw2/file_metadata/extractors/eagle/text.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"
#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata::eagle {
namespace {

// Returns a view, not a copy: the text must stay alive for as long as the span is used.
std::span<const std::uint8_t> eagle_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Seven of the nine layers survive parsing. "+99" is read as 99, while "x" and 70000 are dropped
// without being counted as skipped. Tests depend on the colours, on layer 98 being hidden and on
// there being no layer 5.
constexpr std::string_view kLayers = R"(<layers>
  <layer number="91" name="Nets" color="2"/><layer number="94" name="Symbols" color="4"/>
  <layer number="95" name="Names" color="7"/><layer number="96" name="Values" color="17"/>
  <layer number="97" name="Info" color="15"/><layer number="98" name="Hidden" color="1" visible="no"/>
  <layer number="+99" name="Plus" color="300"/><layer number="x" name="Bad"/><layer number="70000" name="Big"/>
</layers>)";

// Small oddities here carry expectations elsewhere: the pin name with an @ suffix, the name
// between exclamation marks, two pads on one pin, a second technology with the same empty name,
// and a second library that differs from the first only by its urn. Changing one of them shifts
// counts in several tests.
constexpr std::string_view kLibraries = R"(<libraries>
  <library name="rcl"><symbols><symbol name="R">
    <wire x1="-2" y1="1" x2="2" y2="1" width="0.254" layer="94"/>
    <text x="0" y="2" size="1.778" layer="95">&gt;NAME</text>
    <text x="0" y="-2" size="1.778" layer="96">&gt;VALUE</text>
    <text x="0" y="-4" size="1.778" layer="97">&gt;LAST_DATE</text>
    <text x="0" y="-6" size="1.778" layer="97">&gt;MYSTERY</text>
    <pin name="D@3" x="-5" y="0" length="short" visible="both" function="dot"/>
    <pin name="!RESET!" x="5" y="0" length="short" rot="R180" visible="pin"/>
    <hole x="0" y="0" drill="1"/><spline/><spline/>
  </symbol></symbols>
  <devicesets><deviceset name="7400"><gates><gate name="A" symbol="R"/><gate name="B" symbol="R"/></gates>
    <devices><device name="N"><connects><connect gate="A" pin="D@3" pad="1"/><connect gate="A" pin="D@3" pad="2"/></connects>
      <technologies><technology name=""><attribute name="MPN" value="SN7400N"/></technology>
        <technology name=""><attribute name="MPN" value="other"/><attribute name="EXTRA" value="x"/></technology></technologies></device></devices>
  </deviceset></devicesets></library>
  <library name="rcl" urn="U"><symbols/><devicesets/></library>
</libraries>)";

// The extra text goes between the libraries and the parts, which is where a test can add modules.
// Part X9 names a library that does not exist, and U1 has no value while U2 does.
std::string document(std::string_view sheets, std::string_view parts = R"(<parts>
  <part name="U1" library="rcl" deviceset="7400" device="N"/>
  <part name="U2" library="rcl" deviceset="7400" device="N" value="quad"/>
  <part name="X9" library="missing" deviceset="7400" device="N"/></parts>)",
                     std::string_view extra = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<eagle version=\"9.6.2\"><drawing>" + std::string(kLayers) +
         "<schematic><attributes><attribute name=\"GLOBAL\" value=\"g\"/></attributes>" + std::string(kLibraries) +
         std::string(extra) + std::string(parts) + "<sheets>" + std::string(sheets) + "</sheets></schematic></drawing></eagle>";
}

EagleSchematic parse_eagle(const std::string& text) {
  auto s = parse_eagle_schematic(eagle_bytes_of(text));
  EXPECT_TRUE(s) << text.substr(0, 200);
  // A failed parse is reported above and then replaced by an empty model, so tests that index into
  // the sheets check their number first. Callers often pass a temporary string and read the model
  // afterwards, so the model must not refer back to the text.
  return s.value_or(EagleSchematic{});
}

// Searching for a label with its surrounding angle brackets matches whole text elements only:
// ">A<" does not match inside ">AA<".
std::size_t count_in_eagle(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string draw_first_page(const EagleSchematic& s, SkippedItems* skipped = nullptr) {
  kicad::SvgWriter w(256);
  auto items = draw_eagle_page(s, {0, 0, 0}, 0, 0, w);
  if (skipped) *skipped = items;
  // finish() is called on an rvalue, so the writer is used up here.
  return std::move(w).finish({-100, -100, 200, 200}, {1, 255, 255, 255});
}

TEST(EagleReaderTest, Sniffing) {
  // The padding puts the root tag more than 4100 bytes into the text, where it is no longer
  // recognised.
  const std::string pad(4100, ' ');
  const struct {
    std::string text;
    bool eagle;
  } cases[] = {
      {"\xEF\xBB\xBF\n\n<?xml version=\"1.0\"?><eagle>", true},
      {"<eagle version=\"9\">", true},
      {"<?xml version=\"1.0\"?><!--" + pad + "--><eagle>", false},
      {"<eagl", false},
      {"<?xml", false},
      {"<svg><eagle/></svg>", false},
      {"(kicad_sch)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_eagle_xml(eagle_bytes_of(c.text)), c.eagle) << c.text.substr(0, 40);
}

TEST(EagleReaderTest, NotHandled) {
  // In turn: a board without a schematic, a foreign root element, a DOCTYPE, mismatched tags, and
  // a stray byte after the root that is not valid UTF-8.
  const std::string cases[] = {
      "<?xml version=\"1.0\"?><eagle><drawing><board/></drawing></eagle>",
      "<?xml version=\"1.0\"?><other><drawing><schematic/></drawing></other>",
      "<?xml version=\"1.0\"?><!DOCTYPE eagle SYSTEM \"eagle.dtd\"><eagle><drawing><schematic/></drawing></eagle>",
      "<?xml version=\"1.0\"?><eagle><drawing><schematic></drawing></eagle>",
      "<eagle><drawing><schematic/></drawing></eagle>\xFF",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_eagle_schematic(eagle_bytes_of(c))) << c;
}

TEST(EagleReaderTest, Model) {
  // "SMR90" is a valid rotation, while "MSR90" has its letters in the wrong order. The NAME
  // attribute has no layer, which makes it incomplete.
  const EagleSchematic s = parse_eagle(document(R"(<sheet><plain>
      <text x="1" y="2" size="3" rot="SMR90">hi <b>there</b></text>
      <frame x1="0" y1="0" x2="10" y2="10" columns="1e12" rows="-3" layer="97"/>
      <text x="0" y="0" size="1" rot="MSR90">bad</text><dimension/>
    </plain><instances>
      <instance part="U1" gate="A" x="0" y="0" smashed="yes"><attribute name="NAME" x="1" y="1" size="1"/></instance>
    </instances></sheet>)"));
  EXPECT_EQ(s.layers.size(), 7u);
  // The file says 300, and the value is clamped.
  EXPECT_EQ(s.layers.at(99).color, 255);
  EXPECT_FALSE(s.layers.at(98).visible);
  ASSERT_EQ(s.sheets.size(), 1u);
  const auto& text = std::get<EagleText>(s.sheets[0].plain[0]);
  EXPECT_EQ(text.text, "hi there");
  // The file gives no distance, so this is the default.
  EXPECT_DOUBLE_EQ(text.distance, 50);
  EXPECT_TRUE(text.rotation.spin && text.rotation.mirrored);
  EXPECT_DOUBLE_EQ(text.rotation.angle, 90);
  const auto& frame = std::get<EagleFrame>(s.sheets[0].plain[1]);
  // An oversized integer saturates at the largest int, whereas a floating-point value out of range
  // becomes 0, as NumberAttributes shows.
  EXPECT_EQ(frame.columns, 2147483647);
  EXPECT_EQ(frame.rows, -3);
  EXPECT_TRUE(frame.border_left && frame.border_top && frame.border_right && frame.border_bottom);
  // A bad rotation costs the text only its angle; the element itself stays in the list and is
  // counted once as rot:invalid.
  EXPECT_DOUBLE_EQ(std::get<EagleText>(s.sheets[0].plain[2]).rotation.angle, 0);
  EXPECT_TRUE(s.sheets[0].instances[0].attributes.empty());
  // One hole and two splines come from kLibraries, the other three entries from this sheet.
  EXPECT_EQ(s.skipped, (SkippedItems{{"attribute:incomplete", 1}, {"dimension", 1}, {"hole", 1}, {"rot:invalid", 1},
                                     {"spline", 2}}));
  EXPECT_EQ(s.attributes.at("GLOBAL"), "g");
  const auto& device = s.libraries.at(0).device_sets.at(0).devices.at(0);
  EXPECT_EQ(device.technologies.size(), 1u);
  // The second technology with the same name is ignored as a whole: its MPN does not replace the
  // first, and its EXTRA is not merged in.
  EXPECT_EQ(device.technologies.at(""), (Attributes{{"MPN", "SN7400N"}}));
}

TEST(EagleReaderTest, EverySkippedElementCounts) {
  const EagleSchematic s = parse_eagle(R"(<eagle><drawing><schematic><libraries><library name="l"><devicesets>
      <deviceset name="d"><devices><device name="a"><spice/><spice/></device><device name="b"><spice/></device>
      </devices></deviceset></devicesets></library></libraries>
    <parts><part name="P" library="l" deviceset="d" device="a"><variant/><spice/><variant/></part></parts>
    </schematic></drawing></eagle>)");
  // Spice occurs twice in device a, once in device b and once in the part, which makes 4. The XML
  // is written out here without document(), so no hole or spline joins the tally.
  EXPECT_EQ(s.skipped, (SkippedItems{{"spice", 4}, {"variant", 2}}));
}

TEST(EagleReaderTest, NumberAttributes) {
  const struct {
    const char* text;
    // One leading plus and surrounding blanks are accepted. A second sign, trailing letters,
    // overflow and nan all give 0, and the circle is still kept.
    double value;
  } cases[] = {{"+2.5", 2.5}, {" -1.5 ", -1.5}, {"1e1", 10}, {"+-1", 0}, {"++1", 0},
               {"+", 0},      {"1e400", 0},     {"nan", 0},  {"2mm", 0}};
  for (const auto& c : cases) {
    const EagleSchematic s = parse_eagle(document(std::string("<sheet><plain><circle x=\"") + c.text +
                                                  "\" y=\"0\" radius=\"1\" layer=\"94\"/></plain></sheet>"));
    ASSERT_EQ(s.sheets.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<EagleCircle>(s.sheets[0].plain.at(0)).x, c.value) << c.text;
  }
}

TEST(EagleReaderTest, LibraryResolution) {
  const EagleSchematic s = parse_eagle(document(""));
  EXPECT_EQ(resolve_library(s, "rcl", std::nullopt), 0u);
  EXPECT_EQ(resolve_library(s, "rcl", "U"), 1u);
  // An unknown urn falls back to the match by name, but an unknown name finds nothing.
  EXPECT_EQ(resolve_library(s, "rcl", "V"), 0u);
  EXPECT_FALSE(resolve_library(s, "none", std::nullopt));
}

TEST(EagleTextTest, ColoursAndPlaceholders) {
  const EagleSchematic s = parse_eagle(document(""));
  kicad::SvgWriter w(256);
  SkippedItems skipped;
  EXPECT_EQ(eagle_layer_color(s, 97, w, skipped)->r, 0);      // colour 15 is black
  EXPECT_EQ(eagle_layer_color(s, 96, w, skipped)->b, 0x80);   // colour 17 is colour 1
  // A hidden layer yields no colour and is not counted, while the undefined layer 5 still yields
  // one, black, and is counted.
  EXPECT_FALSE(eagle_layer_color(s, 98, w, skipped));
  EXPECT_EQ(eagle_layer_color(s, 5, w, skipped)->g, 0);
  EXPECT_EQ(skipped, (SkippedItems{{"layer:undefined", 1}}));

  const EagleLibrary& lib = s.libraries[0];
  const EagleDeviceSet& set = lib.device_sets[0];
  // The context points into s, so s has to outlive it. The last two numbers are the sheet and the
  // sheet count, giving "2/3".
  PlaceholderContext c{&s.parts[0], "A", &set, &set.devices[0], &s.attributes, 2, 3};
  const struct {
    // Names match in either case. U1 has no value of its own, so >VALUE is made of the device set
    // and device names, 7400 and N. MPN comes from the device's technology and GLOBAL from the
    // schematic's attributes.
    const char* text;
    std::optional<std::string> value;
  } cases[] = {{">name", "U1A"}, {">VALUE", "7400N"}, {">SHEET", "2/3"}, {">SHEETS", "3"}, {">MPN", "SN7400N"},
               {">GLOBAL", "g"}, {">last_date", std::nullopt}, {">UNKNOWN", std::nullopt}, {"plain", "plain"}};
  for (const auto& k : cases) EXPECT_EQ(expand_eagle_placeholder(k.text, c), k.value) << k.text;
  // With this gate name nothing is added to the part name, unlike gate A above.
  c.gate = "G$1";
  EXPECT_EQ(expand_eagle_placeholder(">NAME", c), "U1");
  // Silent placeholders are left out of the drawing without being counted as unknown.
  EXPECT_TRUE(is_silent_placeholder(">Drawing_Name"));
}

TEST(EagleTextTest, ReadableUnderRotationAndMirroring) {
  const EagleSchematic s = parse_eagle(document(""));
  const struct {
    // The values are the angle, then mirrored, then spin. The angle column holds the expected SVG
    // rotation, and an empty string means that no rotation may be written at all.
    EagleRotation text;
    EagleRotation transform;
    const char* angle;
    const char* anchor;  // text-anchor of the first line
  } cases[] = {
      {{180, false, false}, {}, "", "end"},                 // bottom-left becomes top-right, drawn at 0
      {{180, false, true}, {}, "rotate(-180)", "start"},    // spin keeps it
      {{0, false, false}, {0, true, false}, "", "end"},     // mirrored instance: bottom-right
      {{135, true, false}, {}, "rotate(45)", "start"},      // on the diagonal the horizontal index flips
      {{315, true, false}, {}, "rotate(-315)", "end"},
  };
  for (const auto& c : cases) {
    kicad::SvgWriter w(256);
    SkippedItems skipped;
    const auto m = rotation_matrix(c.transform);
    // The layer, 95, is defined and visible, so each case does draw its text. The matrix carries
    // only the transform's turn and mirroring, with no shift.
    draw_eagle_text({c.text, "T", 0, 0, 1, 50, 95, TextAlign::bottom_left}, {m[0], m[1], m[2], m[3], 0, 0, false}, s,
                    w, skipped);
    const std::string svg = std::move(w).finish({0, 0, 1, 1}, {});
    EXPECT_NE(svg.find(std::string("text-anchor=\"") + c.anchor + "\""), std::string::npos) << svg;
    if (*c.angle) {
      EXPECT_NE(svg.find(c.angle), std::string::npos) << svg;
    } else {
      EXPECT_EQ(svg.find("rotate("), std::string::npos) << svg;
    }
  }
  kicad::SvgWriter w(256);
  SkippedItems skipped;
  // Layer 5 is undefined, so a lookup would have left an entry in skipped.
  draw_eagle_text({{}, "   ", 0, 0, 1, 50, 5, TextAlign::center}, {}, s, w, skipped);
  EXPECT_TRUE(skipped.empty());  // blank text looks up no layer
}

TEST(EagleSheetTest, FramesPinsInstancesAndNets) {
  // U1 is drawn with the texts of its symbol. U2 is smashed, so only the attributes listed in its
  // instance are shown. X9 cannot be resolved to a library.
  const EagleSchematic s = parse_eagle(document(R"(<sheet><plain>
      <frame x1="0" y1="0" x2="100" y2="280" columns="0" rows="28" layer="97"/>
      <wire x1="0" y1="0" x2="5" y2="0" width="0" layer="94"/><circle x="1" y="1" radius="2" width="0" layer="94"/>
    </plain><instances>
      <instance part="U1" gate="A" x="10" y="10"/>
      <instance part="U2" gate="B" x="30" y="10" smashed="yes">
        <attribute name="VALUE" x="30" y="5" size="1.778" layer="96"/>
        <attribute name="NOPE" x="30" y="4" size="1.778" layer="96" display="both"/></instance>
      <instance part="X9" gate="A" x="0" y="0"/>
    </instances><nets><net name="N1"><segment><junction x="3" y="3"/>
      <label x="0" y="0" size="1.778" layer="95" xref="yes"/></segment></net></nets></sheet>)"));
  SkippedItems skipped;
  const std::string svg = draw_first_page(s, &skipped);
  // 28 rows run past Z to AA and AB, and each row is labelled on both sides of the frame.
  for (const char* row : {">A<", ">Z<", ">AA<", ">AB<"}) EXPECT_EQ(count_in_eagle(svg, row), 2u) << row;
  EXPECT_EQ(count_in_eagle(svg, ">1<"), 0u);  // no columns: no column labels
  // A wire of width 0 gets this default stroke.
  EXPECT_NE(svg.find("stroke-width=\"0.1524\""), std::string::npos);
  // A circle of width 0 becomes a filled disc without a stroke. The y coordinate changes sign
  // because SVG counts downwards.
  EXPECT_NE(svg.find("<circle cx=\"1\" cy=\"-1\" r=\"2\" fill=\"rgb(128,0,0)\" stroke=\"none\""), std::string::npos);
  EXPECT_EQ(count_in_eagle(svg, ">U1A<"), 1u);
  EXPECT_EQ(count_in_eagle(svg, ">7400N<"), 1u);
  EXPECT_EQ(count_in_eagle(svg, ">quad<"), 1u);   // the smashed part's attribute, not its symbol text
  // The smashed part lists no NAME attribute, so its name does not appear.
  EXPECT_EQ(count_in_eagle(svg, ">U2B<"), 0u);
  // Display "both" writes the name and the value; there is no value for NOPE, so nothing follows
  // the equals sign.
  EXPECT_EQ(count_in_eagle(svg, ">NOPE=<"), 1u);
  EXPECT_EQ(count_in_eagle(svg, ">D<"), 4u);      // two row labels, and the pin names of both instances
  EXPECT_EQ(count_in_eagle(svg, ">RESET<"), 2u);
  // Both pads of pin D@3 are joined into one text. Gate B has no connects, so it adds none.
  EXPECT_EQ(count_in_eagle(svg, ">1 2<"), 1u);    // pads of gate A only
  EXPECT_EQ(count_in_eagle(svg, ">N1<"), 1u);
  EXPECT_NE(svg.find("<circle cx=\"3\" cy=\"-3\" r=\"0.508\" fill=\"rgb(0,128,0)\""), std::string::npos);
  // MYSTERY is unknown in each of the two instances drawn, while LAST_DATE is silent. The hole and
  // splines are missing here because they are in the parser's tally.
  EXPECT_EQ(skipped, (SkippedItems{{"instance:unresolved", 1}, {"placeholder:unknown", 2}}));
  EXPECT_EQ(eagle_row_label(28), "AB");
}

TEST(EagleSheetTest, UndefinedLayerCountsEachJunction) {
  // A junction names no layer itself. It follows the wire of its segment, here the undefined layer
  // 5, and so comes out black.
  const EagleSchematic s = parse_eagle(document(R"(<sheet><nets><net name="N"><segment>
      <wire x1="0" y1="0" x2="5" y2="0" layer="5"/><junction x="0" y="0"/><junction x="5" y="0"/>
    </segment></net></nets></sheet>)"));
  SkippedItems skipped;
  const std::string svg = draw_first_page(s, &skipped);
  EXPECT_EQ(count_in_eagle(svg, "r=\"0.508\" fill=\"rgb(0,0,0)\""), 2u) << svg;
  EXPECT_EQ(skipped, (SkippedItems{{"layer:undefined", 3}}));  // the wire and both junctions
}

TEST(EaglePreviewTest, PagesAndLayout) {
  const std::string box = R"(<sheet><plain><wire x1="0" y1="0" x2="280" y2="0" layer="94"/></plain></sheet>)";
  const std::string left = R"(<sheet><plain><wire x1="-100" y1="0" x2="50" y2="0" layer="94"/></plain></sheet>)";
  const EagleSchematic s = parse_eagle(document("<sheet/>" + box + left));
  const auto placed = layout_eagle_pages(s, eagle_pages(s));
  // The empty first sheet gets no page, so the first page placed is sheet 1.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].page.sheet, 1u);
  EXPECT_DOUBLE_EQ(placed[0].dx, 0);
  EXPECT_DOUBLE_EQ(placed[1].dx, 750);
  const EagleSchematic modules = parse_eagle(document("", "", R"(<modules><module name="M" dx="10" dy="10">
      <sheets><sheet/><sheet/></sheets></module></modules>)"));
  // The last number is the sheet within the module.
  EXPECT_EQ(eagle_pages(modules), (std::vector<EaglePage>{{1, 0, 0}, {1, 0, 1}}));
}

TEST(EaglePreviewTest, Outcomes) {
  const std::string page = R"(<sheet><plain><wire x1="0" y1="0" x2="100" y2="50" layer="94"/></plain></sheet>)";
  ::testing::internal::CaptureStderr();
  // An error becomes an empty output, so the thumbnail check below reports it and no missing value
  // is read.
  ExtractOutput out = render_eagle_preview(eagle_bytes_of(document(page)), 200).value_or(ExtractOutput{});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The captured text is fetched before this check because a failing ASSERT leaves the function,
  // which would keep the capture running.
  ASSERT_TRUE(out.thumbnail);
  // The drawing is 100 by 50, so fitting it into 200 gives 200 by 100.
  EXPECT_EQ(std::pair(out.thumbnail->width, out.thumbnail->height), std::pair(200u, 100u));
  EXPECT_EQ(out.metadata, (nlohmann::json{{"sch_format", "eagle"}}));
  EXPECT_EQ(log, "[tw2-file-metadata] eagle: skipped {\"hole\": 1, \"spline\": 2}\n");

  // Files the reader does not handle, and a drawing over its budget: an
  // answer without a failure and without a log line.
  std::string heavy = "<sheet><plain>";
  for (int i = 0; i < 400000; ++i) heavy += "<wire x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\" layer=\"94\"/>";
  const struct {
    std::string text;
    bool metadata;
  } quiet[] = {
      {"(kicad_sch)", false},
      {"<?xml version=\"1.0\"?><eagle><drawing><schematic>", false},
      {"<?xml version=\"1.0\"?><eagle><drawing/></eagle>", false},
      {"<?xml version=\"1.0\"?><!DOCTYPE eagle><eagle/>", false},
      {document(heavy + "</plain></sheet>"), true},
  };
  for (const auto& q : quiet) {
    const std::string head = q.text.substr(0, 60);
    ::testing::internal::CaptureStderr();
    auto r = render_eagle_preview(eagle_bytes_of(q.text), 200);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << head;
    ASSERT_TRUE(r) << head;
    EXPECT_FALSE(r->thumbnail) << head;
    EXPECT_EQ(r->metadata.has_value(), q.metadata) << head;
  }
  // The extension is looked up in capitals, and the cast gives null if another extractor is
  // registered for it.
  EXPECT_NE(std::dynamic_pointer_cast<const EaglePreviewExtractor>(build_file_kind_tables({}).preview_extractor_for("SCH")),
            nullptr);
}

}  // namespace
}  // namespace tw2::file_metadata::eagle
