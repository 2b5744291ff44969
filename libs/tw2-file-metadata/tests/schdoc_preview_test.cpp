/*
 * Follows a schematic from raw bytes to a thumbnail: splitting the stream into records, reading
 * their properties, drawing them as SVG and rendering a whole compound file. record_bytes frames
 * one record, svg_of sends such records through the reader and the drawer, and compound_file wraps
 * a stream so that render_schdoc_preview gets a real container. Many checks search for exact
 * pieces of SVG, so a change in attribute order or number format breaks them even if the picture
 * looks the same.
 */
#include "tw2/file_metadata/extractors/schdoc/schdoc_preview.hpp"

#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata::schdoc {
namespace {

using namespace std::literals;

// Frames a record as a four-byte length followed by the text. The length includes the closing NUL
// when there is one: "|A=1" has 4 characters, so the prefix is 05 00 00 00. Passing false for nul
// makes a record without the terminator, which the reader must accept too.
std::string record_bytes(std::string_view text, bool nul = true) {
  std::string body(text);
  if (nul) body += '\0';
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  // Low byte first; the cast keeps only the lowest eight bits of each shifted value.
  for (int s = 0; s < 32; s += 8) out += static_cast<char>(n >> s);
  return out + body;
}

// Only a view: the bytes behind s must outlive the span.
std::span<const std::uint8_t> schdoc_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A compound file holding `stream` under `name`, written with libgsf.
// With `storage`, `name` is an empty storage instead.
std::string compound_file(const std::string& stream, const char* name = "FileHeader", bool storage = false) {
  gsf_init();
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(ole), name, storage);
  // A storage is a folder inside the compound file and takes no data, so the write is for streams
  // only.
  if (!storage) gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
  // The child has to be closed before its parent, and the parent before the bytes are read,
  // because closing the compound file is what completes it in the memory output.
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  const auto* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  // Copied while the memory output is still referenced, since the data pointer belongs to it and
  // ends with the unref below.
  std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(gsf_output_size(memory)));
  g_object_unref(memory);
  return out;
}

std::string svg_of(std::initializer_list<std::string_view> records) {
  std::vector<SchDocRecord> list;
  for (auto r : records) {
    // The framed string is a temporary that is gone after this statement, so the records must own
    // their text.
    const auto read = read_schdoc_records(schdoc_bytes_of(record_bytes(r)));
    // An unreadable record keeps its place as an empty one; dropping it would shift the positions
    // that OWNERINDEX refers to.
    list.push_back(read.empty() ? SchDocRecord{} : read.front());
  }
  auto d = draw_schdoc(list, 1000);
  // An empty string stands for "nothing drawn". A check that only looks for absent text passes on
  // it as well, so pair it with one that finds something.
  return d ? d->svg : std::string();
}

TEST(SchDocTest, Records) {
  // The first record has a repeated key, a field without "=" and a %UTF8% key; the second has a
  // Latin-1 byte and no NUL. The third announces 10 bytes but is cut to 6 in all, which leaves 2
  // after the length.
  const std::string stream = record_bytes("|RECORD=31|A=1|A=2|junk|%UTF8%TEXT=\xC3\xA9|TEXT=x") +
                             record_bytes("|TEXT=caf\xE9", false) + record_bytes("|RECORD=1").substr(0, 6);
  // Starts as true to prove that the reader clears it when the limit is not hit.
  bool over = true;
  const auto records = read_schdoc_records(schdoc_bytes_of(stream), &over);
  EXPECT_FALSE(over);
  ASSERT_EQ(records.size(), 2u);  // the cut third record is left out
  // The later of two equal keys wins.
  EXPECT_EQ(records[0].at("A"), "2");
  EXPECT_EQ(records[0].count("junk"), 0u);
  // The %UTF8% form takes priority even though a plain TEXT follows it.
  EXPECT_EQ(schdoc_property(records[0], "TEXT"), "\xC3\xA9");
  EXPECT_EQ(records[1].at("TEXT"), "caf\xC3\xA9");
  EXPECT_EQ(read_schdoc_records(schdoc_bytes_of(stream), &over, 1).size(), 1u);
  EXPECT_TRUE(over);

  // A NUL byte inside a record is valid UTF-8 and does not make it Latin-1.
  const struct {
    // A string_view with the sv suffix keeps the embedded NUL; a plain char pointer would end the
    // body at "|A=a".
    std::string_view body;
    const char* text;
  } encodings[] = {{"|A=a\0b|TEXT=\xC3\xA9"sv, "\xC3\xA9"}, {"|A=a\0b|TEXT=\xE9"sv, "\xC3\xA9"}};
  for (const auto& e : encodings) {
    const auto read = read_schdoc_records(schdoc_bytes_of(record_bytes(e.body)));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].at("TEXT"), e.text) << e.body;
  }

  // The lowest byte is red: 255 gives #ff0000, and 16711680, which is 0xFF0000, gives blue.
  // Negative values, values of 2^32 and up and text that is no number yield the fallback colour.
  const struct {
    const char* value;
    const char* colour;
  } colours[] = {{"255", "#ff0000"}, {"16711680", "#0000ff"}, {"-1", "#123456"}, {"4294967296", "#123456"}, {"x", "#123456"},
      {"+255", "#ff0000"}, {"+-1", "#123456"}};
  for (const auto& c : colours)
    EXPECT_EQ(schdoc_color({{"COLOR", c.value}}, "COLOR", "#123456"), c.colour) << c.value;
  // Numbers may carry one sign, '+' or '-'; a junction shows where one was read.
  const struct {
    const char* value;
    const char* cx;  // nullptr: not a number, so nothing is drawn
  } numbers[] = {{"+10", "10"}, {" +2.5 ", "2.5"}, {"-3", "-3"}, {"1e1", "10"}, {"+-10", nullptr}, {"++1", nullptr}, {"+", nullptr}};
  for (const auto& n : numbers) {
    const std::string svg = svg_of({"|RECORD=29|LOCATION.X=" + std::string(n.value) + "|LOCATION.Y=0"});
    if (n.cx)
      EXPECT_NE(svg.find("<circle cx=\"" + std::string(n.cx) + "\" cy=\"0\""), std::string::npos) << n.value << svg;
    else
      EXPECT_EQ(svg, "") << n.value;
  }
  // The control byte becomes a space, as do U+FFFE and U+FFFF on the next line, because XML 1.0
  // allows none of them; U+FFFD is legal and stays.
  EXPECT_EQ(escape_schdoc_text("a<b>&\"'\x01"), "a&lt;b&gt;&amp;&quot;&apos; ");
  EXPECT_EQ(escape_schdoc_text("a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xEF\xBF\xBD"), "a b c\xEF\xBF\xBD");
  EXPECT_EQ(format_schdoc_number(0.1), "0.1");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(format_schdoc_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_schdoc_number(-3), "-3");
}

TEST(SchDocTest, Shapes) {
  // OWNERINDEX counts records after the header.
  const std::string owned = svg_of({"|HEADER=x", "|RECORD=1|CURRENTPARTID=1|LOCATION.X=0|LOCATION.Y=0",
                                    "|RECORD=13|OWNERINDEX=0|OWNERPARTID=2|LOCATION.X=0|LOCATION.Y=0|CORNER.X=7|CORNER.Y=7",
                                    "|RECORD=13|OWNERINDEX=0|OWNERPARTID=-1|LOCATION.X=0|LOCATION.Y=0|CORNER.X=9|CORNER.Y=9"});
  // OWNERINDEX=0 names the RECORD=1 entry. It shows part 1, so the line of part 2 is left out,
  // while OWNERPARTID=-1 is drawn with whichever part is current.
  EXPECT_EQ(owned.find("x2=\"7\""), std::string::npos);
  EXPECT_NE(owned.find("x2=\"9\""), std::string::npos);

  const std::string arcs = svg_of({"|RECORD=12|LOCATION.X=0|LOCATION.Y=0|RADIUS=10|STARTANGLE=0|ENDANGLE=360",
                                   "|RECORD=12|LOCATION.X=0|LOCATION.Y=0|RADIUS=10|STARTANGLE=350|ENDANGLE=10"});
  // A full turn starts and ends at the same point, which an SVG arc path would render as nothing,
  // so it has to become a circle.
  EXPECT_NE(arcs.find("<circle cx=\"0\" cy=\"0\" r=\"10\" fill=\"none\""), std::string::npos) << arcs;
  // From 350 to 10 degrees passes through zero and spans 20, hence a large-arc flag of 0 and a
  // sweep flag of 1.
  EXPECT_NE(arcs.find(" A 10 10 0 0 1 "), std::string::npos) << arcs;

  const std::string port = svg_of({"|RECORD=17|LOCATION.X=100|LOCATION.Y=100|STYLE=4|ORIENTATION=3"});
  EXPECT_NE(port.find("<line x1=\"100\" y1=\"100\" x2=\"100\" y2=\"90\""), std::string::npos) << port;
  // The three bars are centred on x=100, each 3 further out and 5 narrower: 16, 11, then 6 wide.
  for (const char* bar : {"x1=\"92\" y1=\"90\" x2=\"108\"", "x1=\"94.5\" y1=\"87\" x2=\"105.5\"", "x1=\"97\" y1=\"84\" x2=\"103\""})
    EXPECT_NE(port.find(bar), std::string::npos) << bar;

  const std::string frame = svg_of({"|RECORD=28|LOCATION.X=0|LOCATION.Y=0|CORNER.X=50|CORNER.Y=20|TEXT=First~1Second"});
  EXPECT_NE(frame.find(">First</text>"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Second"), std::string::npos);
  // Text without a location leaves nothing to draw, and the result is then empty instead of a
  // blank SVG.
  EXPECT_FALSE(draw_schdoc({{{"RECORD", "4"}, {"TEXT", "x"}}}, 100));
}

TEST(SchDocTest, TextFonts) {
  // Font ids count from 1 and index the numbered keys of this sheet record, so id 2 reads SIZE2,
  // FONTNAME2 and BOLD2.
  const std::string sheet = "|RECORD=31|FONTIDCOUNT=2|SIZE1=7|FONTNAME1=One|SIZE2=9|FONTNAME2=Two|BOLD2=T";
  const struct {
    // FONTID beats TEXTFONTID whenever it is present. If its value is no number, 0 or above
    // FONTIDCOUNT, the default font is used; TEXTFONTID is not tried as a second choice.
    const char* ids;
    // The closing " fill" proves that no other attribute, such as a bold weight, comes between the
    // family and the fill.
    const char* font;
  } cases[] = {
      {"|FONTID=1|TEXTFONTID=2", "font-size=\"7\" font-family=\"One\" fill"},
      {"|TEXTFONTID=2", "font-size=\"9\" font-family=\"Two\" font-weight=\"bold\" fill"},
      {"|FONTID=x|TEXTFONTID=2", "font-size=\"10\" font-family=\"sans-serif\" fill"},
      {"|FONTID=3", "font-size=\"10\" font-family=\"sans-serif\" fill"},
      {"|FONTID=0|TEXTFONTID=1", "font-size=\"10\" font-family=\"sans-serif\" fill"},
  };
  for (const auto& c : cases) {
    const std::string svg = svg_of({sheet, "|RECORD=25|LOCATION.X=0|LOCATION.Y=0|TEXT=net" + std::string(c.ids)});
    EXPECT_NE(svg.find(c.font), std::string::npos) << c.ids << svg;
  }
}

TEST(SchDocTest, NumberedPoints) {
  const struct {
    // Points go by numeric index, whatever order the keys are in: X10 written first still comes
    // last. X02 and X+2 do not count as X2, a point lacking one coordinate is skipped, and indices
    // past LOCATIONCOUNT or past 4096 are ignored.
    const char* keys;
    const char* points;  // nullptr: fewer than two points, no polyline
  } cases[] = {
      {"|LOCATIONCOUNT=3|X1=0|Y1=0|X2=5|Y2=5|X3=9|Y3=1", "0,0 5,5 9,1"},
      {"|LOCATIONCOUNT=10|X10=10|Y10=10|X2=2|Y2=2|X1=1|Y1=1", "1,1 2,2 10,10"},
      {"|LOCATIONCOUNT=2|X1=0|Y1=0|%UTF8%X2=4|Y2=4|X2=8", "0,0 4,4"},
      {"|LOCATIONCOUNT=3|X1=0|Y1=0|X02=7|Y2=7|X+2=7|X3=3|Y3=3", "0,0 3,3"},
      {"|LOCATIONCOUNT=3|X1=0|Y1=0|X2=5|X3=3|Y3=3", "0,0 3,3"},
      {"|LOCATIONCOUNT=2|X1=0|Y1=0|X2=1|Y2=1|X3=9|Y3=9", "0,0 1,1"},
      {"|LOCATIONCOUNT=999999|X1=0|Y1=0|X4096=1|Y4096=1|X4097=2|Y4097=2", "0,0 1,1"},
      {"|LOCATIONCOUNT=-2|X1=0|Y1=0|X2=1|Y2=1", nullptr},
      {"|X1=0|Y1=0|X2=1|Y2=1", nullptr},
  };
  for (const auto& c : cases) {
    // The junction gives each drawing some content, so a missing polyline is not confused with an
    // SVG that is empty altogether.
    const std::string svg = svg_of({"|RECORD=6" + std::string(c.keys), "|RECORD=29|LOCATION.X=0|LOCATION.Y=0"});
    const auto at = svg.find("<polyline points=\"");
    if (!c.points) {
      EXPECT_EQ(at, std::string::npos) << c.keys;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.keys << svg;
    // The opening text is 18 characters long, so the search starts inside the value and stops at
    // its closing quote. The whole list is compared, and a surplus point fails the test.
    EXPECT_EQ(svg.substr(at, svg.find('"', at + 18) - at), "<polyline points=\"" + std::string(c.points)) << c.keys;
  }
}

TEST(SchDocTest, Preview) {
  const std::string file = compound_file(record_bytes("|HEADER=Protel for Windows - Schematic Capture Binary File Version 5.0") +
                                         record_bytes("|RECORD=31|USECUSTOMSHEET=T|CUSTOMX=200|CUSTOMY=100") +
                                         record_bytes("|RECORD=27|LOCATIONCOUNT=2|X1=10|Y1=10|X2=190|Y2=90"));
  auto out = render_schdoc_preview(schdoc_bytes_of(file), 400);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  // The 200 by 100 sheet is scaled up until its longer side reaches the requested 400.
  EXPECT_EQ(std::pair(out->thumbnail->width, out->thumbnail->height), std::pair(400u, 200u));
  EXPECT_FALSE(out->metadata);

  const struct {
    std::string bytes;
    // Compared as a prefix, since the messages that end in a colon continue with further detail.
    const char* message;
  } failures[] = {
      {"not a compound file", "extraction failed: not an OLE compound file: "},
      {compound_file("x", "Other"), "extraction failed: no schematic stream: "},
      {compound_file("", "FileHeader", true), "extraction failed: no schematic stream: "},
      {compound_file(record_bytes("|RECORD=4|TEXT=x")), "extraction failed: schematic has nothing to draw"},
  };
  for (const auto& f : failures) {
    auto r = render_schdoc_preview(schdoc_bytes_of(f.bytes), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(f.message)) << r.error().text();
  }
  std::string many;
  const std::string one = record_bytes("|RECORD=29");
  many.reserve(one.size() * (kMaxSchDocRecords + 1));
  // The "<=" is deliberate: it yields one record more than the limit, the smallest count that must
  // be refused.
  for (std::size_t i = 0; i <= kMaxSchDocRecords; ++i) many += one;
  auto r = render_schdoc_preview(schdoc_bytes_of(compound_file(many)), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "extraction failed: schematic has more than 500000 records");
  // The cast gives null both for a missing row and for an extractor of another type, so one check
  // covers both, along with the mixed-case lookup.
  EXPECT_NE(std::dynamic_pointer_cast<const SchDocPreviewExtractor>(build_file_kind_tables({}).preview_extractor_for("SchDoc")),
            nullptr);
}

}  // namespace
}  // namespace tw2::file_metadata::schdoc
