/*
 * Tests the reading of DXF drawings and their rendering to pixels, on two kinds of input. The
 * ReadCadInfo and DxfDocumentRead tests use small inputs held in memory, most of them built with
 * DxfWriter, and check values, limits and error texts. The EzdxfDrawings tests use files that a
 * Python script writes once for the whole suite, and compare the results with the manifest written
 * beside them. The script must succeed before those tests have anything to read.
 */
#include "tw2/cad/drawing.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "dxf_fixture.hpp"
#include "tw2/cad/rasterise.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;
using testing::Groups;

// Many callers pass a temporary string and use the drawing afterwards, so the result must not
// refer to the text's bytes. The true argument says the bytes are DXF; the default budget is 1000
// primitives.
std::expected<CadDrawing, DrawingError> open(const std::string& text, std::uint64_t budget = 1000) {
  return read_cad_info({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true, budget);
}

TEST(ReadCadInfo, EmptyAndUnknownDrawings) {
  auto d = open(DxfWriter().header({}).without_entities().str());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->entity_count, 0u);
  EXPECT_TRUE(d->scene.primitives.empty());
  // The box of an empty drawing is inside out, so taking the minimum and maximum with a first
  // point would give exactly that point.
  EXPECT_EQ(d->bounds.min_x, INFINITY);
  EXPECT_EQ(d->bounds.max_x, -INFINITY);
  EXPECT_EQ(d->version, "UNKNOWN");
  EXPECT_EQ(d->release, std::nullopt);
  EXPECT_TRUE(d->dxf);
}

// Codes 0 and 25 give neither symbol nor scale. Code 21 is the US survey foot, 1200 / 3937 m, or
// about 0.3048006. The last row shows that units are still read when the version is not
// recognised.
TEST(ReadCadInfo, VersionsAndUnits) {
  struct Case {
    const char* version;
    const char* units;
    std::string expected_version;
    std::optional<std::string> release, symbol;
    // Metres per drawing unit, so 0.001 for millimetres.
    std::optional<double> scale;
  } cases[] = {
      {"AC1015", "0", "AC1015", "AutoCAD 2000", std::nullopt, std::nullopt},
      {"AC1032", "25", "AC1032", "AutoCAD 2018", std::nullopt, std::nullopt},
      {"AC1027", "21", "AC1027", "AutoCAD 2013", "US ft", 0.3048006096012192},
      {"AC9999", "4", "UNKNOWN", std::nullopt, "mm", 0.001},
  };
  for (const auto& c : cases) {
    auto d = open(DxfWriter().header({{9, "$ACADVER"}, {1, c.version}, {9, "$INSUNITS"}, {70, c.units}}).str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, c.expected_version);
    EXPECT_EQ(d->release, c.release);
    EXPECT_EQ(d->units, c.symbol);
    EXPECT_EQ(d->unit_scale, c.scale);
  }
}

// The view counts as plan when its direction points along positive z. A tilt of 1e-9 against 5 is
// tolerated and a zero direction passes, while a view from below, a slanted view and mode 1,
// perspective, do not.
TEST(ReadCadInfo, PlanView) {
  struct Case {
    const char* x;
    const char* y;
    const char* z;
    const char* mode;
    bool plan;
  } cases[] = {{"0", "0", "-1", "0", false}, {"1e-9", "0", "5", "0", true}, {"0", "0", "0", "0", true},
               {"0", "0", "1", "1", false},  {"1", "0", "1", "0", false}};
  for (const auto& c : cases) {
    auto d = open(DxfWriter().table("VPORT", {{{2, "*ACTIVE"}, {16, c.x}, {26, c.y}, {36, c.z}, {71, c.mode}}}).str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->plan_view, c.plan) << c.x << " " << c.z << " " << c.mode;
  }
  // A drawing with no viewport entry counts as a plan view.
  EXPECT_TRUE(open(DxfWriter().str())->plan_view);
}

TEST(ReadCadInfo, BudgetAndReadFailures) {
  DxfWriter eleven;
  for (int i = 0; i < 11; ++i) eleven.entity("LINE", {{10, "0"}, {11, std::to_string(i + 1)}});
  // The budget is inclusive: eleven lines fail with 10 and pass with 11.
  auto over = open(eleven.str(), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, DrawingError::Kind::OverBudget);
  EXPECT_EQ(over.error().text(), "the drawing exceeds the budget of 10 primitives");
  EXPECT_TRUE(open(eleven.str(), 11));

  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("AutoCAD Binary DXF\r\n\x1b\0", 22), "could not read the drawing: Invalid binary DXF sentinel"},
      {"AutoCAD Binary DXF", "could not read the drawing: Invalid binary DXF sentinel"},
      {std::string("AutoCAD Binary DXF\r\n\x1a\0\0\0SECTI", 29), "could not read the drawing: truncated binary DXF"},
      {"0\nSECTION\n2\n", "could not read the drawing: missing value at line 4"},
      {"garbage\nhere\n", "could not read the drawing: invalid group code at line 1"},
      {"", "could not read the drawing: no DXF sections found"},
  };
  for (const auto& c : cases) {
    auto d = open(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
  }
  // Valid DXF text passed with the flag set to false: the flag alone selects the DWG error, not
  // the content.
  std::string any = DxfWriter().str();
  auto dwg = read_cad_info({reinterpret_cast<const std::uint8_t*>(any.data()), any.size()}, false, 10);
  ASSERT_FALSE(dwg);
  EXPECT_EQ(dwg.error().text(), "could not read the drawing: DWG drawings cannot be read in this build");
}

TEST(DxfDocumentRead, GroupCodesBeyondSixteenBitsStayStringCodes) {
  // 65536 would wrap to 0 (a record start) and 65546 to 10 (an x coordinate).
  auto doc = DxfWriter().entity("LINE", {{10, "1"}, {65536, "SECTION"}, {65546, "7"}, {11, "2"}}).read();
  ASSERT_TRUE(doc.model_space());
  ASSERT_EQ(doc.model_space()->size(), 1u);
  const DxfEntity& line = doc.entities()[doc.model_space()->front()];
  EXPECT_EQ(line.num(10), 1);
  EXPECT_EQ(line.num(11), 2);
  ASSERT_EQ(line.groups.size(), 4u);
  // Codes that do not fit are held at 32767, the largest signed 16-bit value. The groups stay in
  // place with their text, which is why four are expected above.
  EXPECT_EQ(line.groups[1].code, 32767);
  EXPECT_EQ(line.groups[1].text(), "SECTION");
  EXPECT_EQ(line.groups[1].num(), 0);
  EXPECT_EQ(line.groups[2].num(), 0);  // a string code's text is not read as a number
}

// The longest leading number counts and the rest is ignored, so 12abc gives 12 and 2.5e gives 2.5.
// Text with no number gives 0, and so does 1e400, which overflows. One leading plus is dropped, so
// +-5 gives -5, but -+5 gives 0. The comparison is exact, so results must be correctly rounded.
TEST(DxfDocumentRead, NumbersInEveryForm) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"12.5", 12.5},
      {" -0.25\r", -0.25},
      {"+3", 3},
      {"5.", 5},
      {".5", 0.5},
      {"007.50", 7.5},
      {"0.1", 0.1},
      {"1234.567", 1234.567},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {"2.5e", 2.5},
      {"9007199254740993", 9007199254740992.0},  // past 2^53: rounded to even
      {"123456789012345678901", 123456789012345678901.0},
      {"0.00000000000000000000001", 1e-23},
      {"3.14159265358979323846", 3.14159265358979323846},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {".", 0},
      {"+-5", -5},
      {"-+5", 0},
      {"1e400", 0},
      {"inf", INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(dxf_number(c.text), c.value) << c.text;
  // Minus zero compares equal to zero, so the table could not tell them apart and the sign bit is
  // tested instead.
  EXPECT_TRUE(std::signbit(dxf_number("-0")));
  // NaN is unequal to itself, so it cannot be a row of the table either.
  EXPECT_TRUE(std::isnan(dxf_number("nan")));
}

TEST(DxfDocumentRead, CodeLinesWithBlanksAndLineEnds) {
  // Leading blanks and zeros, tabs, CR LF ends and a last line without an end.
  auto doc = DxfDocument::read(std::string(
      "0\r\nSECTION\r\n  2\r\nENTITIES\r\n0\nLINE\n 10\n1.5\n\t20 \n2.5\n011\n3\n21\r\n4\n0\nENDSEC\n0\nEOF"));
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->model_space());
  ASSERT_EQ(doc->model_space()->size(), 1u);
  const DxfEntity& line = doc->entities()[doc->model_space()->front()];
  EXPECT_EQ(line.type, "LINE");
  EXPECT_EQ(line.num(10), 1.5);
  EXPECT_EQ(line.num(20), 2.5);
  EXPECT_EQ(line.num(11), 3);
  EXPECT_EQ(line.num(21), 4);
  auto signed_code = DxfDocument::read(std::string("0\nSECTION\n+2\nENTITIES\n"));
  ASSERT_FALSE(signed_code);
  EXPECT_EQ(signed_code.error(), "invalid group code at line 3");
}

TEST(ReadCadInfo, DamagedInputNeverCrashes) {
  // Counts and indices from the file that point past what it holds.
  std::string hostile = DxfWriter()
                            .entity("HATCH", {{91, "1000000000"}, {92, "2"}, {93, "99999999"}, {10, "1"}})
                            .entity("HATCH", {{91, "1"}, {92, "1"}, {93, "1"}, {72, "4"}, {94, "3"}, {95, "99"}, {96, "99"}})
                            .entity("LWPOLYLINE", {{90, "-5"}, {20, "1"}})
                            .entity("MESH", {{92, "9999"}, {10, "0"}, {93, "3"}, {90, "99999"}, {90, "7"}})
                            .entity("POLYLINE", {{70, "16"}, {71, "100000"}, {72, "100000"}})
                            .entity("SPLINE", {{71, "2147483647"}, {40, "0"}, {10, "0"}})
                            .entity("INSERT", {{2, "B"}, {70, "1e300"}, {71, "-1e300"}, {41, "inf"}})
                            .entity("MTEXT", {{40, "1e308"}, {41, "nan"}, {1, "\\H1e308x;\\S^;{{{{}}}"}})
                            .str();
  auto d = open(hostile);
  ASSERT_TRUE(d);
  // All eight entities are counted, including those too damaged to draw. The loop below cuts the
  // text after 0, 7, 14 and so on bytes, so cuts fall inside codes, values and line ends; its
  // results are dropped because only returning normally matters.
  EXPECT_EQ(d->entity_count, 8u);
  // Every prefix of a real drawing either reads or fails cleanly.
  for (std::size_t n = 0; n < hostile.size(); n += 7) (void)open(hostile.substr(0, n));
}

TEST(ReadCadInfo, LongTextsEndWithTheBudgetError) {
  // A text and a multi-line text of 200,000 characters outline far more
  // points than the 4,000 a budget of 1,000 admits: the drawing ends with
  // the budget error instead of outlining every glyph first.
  const std::string text(200'000, 'W');
  // Both kinds are tried because the walk sends them to different functions, draw_text and
  // draw_mtext.
  for (const char* kind : {"TEXT", "MTEXT"}) {
    auto d = open(DxfWriter().entity(kind, {{10, "0"}, {20, "0"}, {40, "1"}, {1, text}}).str());
    ASSERT_FALSE(d) << kind;
    EXPECT_EQ(d.error().kind, DrawingError::Kind::OverBudget) << kind;
  }
}

TEST(ReadCadInfo, ManyBlocksAreRead) {
  // Every block keeps its own entities however many the file holds.
  DxfWriter w;
  for (int i = 0; i < 20'000; ++i) w.block("B" + std::to_string(i), {}, {{"LINE", {{10, "0"}, {11, std::to_string(i)}}}});
  w.entity("INSERT", {{2, "B19999"}});
  DxfDocument doc = w.read();
  // The block was written as B19999, so finding it in lower case shows that names match without
  // regard to case.
  ASSERT_NE(doc.block("b19999"), nullptr);
  ASSERT_EQ(doc.block("b19999")->entities.size(), 1u);
  // A block holds indices into the document's entity list, not the entities themselves. Number
  // 19999 has its own x value, so a mix-up between blocks would show here.
  EXPECT_EQ(doc.entities()[doc.block("b19999")->entities[0]].num(11), 19999);
  // One line for each of the 20,000 blocks, plus the INSERT.
  EXPECT_EQ(doc.entities().size(), 20'001u);
}

TEST(ReadCadInfo, PictureMatchesAnAnalyticMask) {
  // A circle of radius 3 at (5, 5) seen at 20 pixels per unit: ink only on the ring.
  auto d = open(DxfWriter().entity("CIRCLE", {{10, "5"}, {20, "5"}, {40, "3"}, {62, "5"}}).str());
  ASSERT_TRUE(d);
  auto img = render_cad_scene(d->scene, {0, 0, 10, 10}, 200, 200, 1);
  ASSERT_TRUE(img);
  int misses = 0, ring = 0;
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      // Maps the pixel's centre to drawing units. Image rows run downwards and y runs upwards,
      // hence the 10 minus: pixel (0, 0) is at (0.025, 9.975).
      double px = (x + 0.5) / 20, py = 10 - (y + 0.5) / 20;
      double off = std::abs(std::hypot(px - 5, py - 5) - 3) * 20;  // pixels from the ring
      // Colour 5 is blue, so ink shows as a drop in the red channel against the white background.
      bool inked = img->at(x, y)[0] < 250;
      // Pixels between 0.3 and 1.5 from the ring are not judged, since smoothing may ink them
      // partly.
      if (off < 0.3) {
        ++ring;
        misses += !inked;
      } else if (off > 1.5) {
        misses += inked;
      }
    }
  // Guards against passing with nothing tested. The ring is about 377 pixels long, and a band 0.6
  // wide holds some 226 pixel centres.
  EXPECT_GT(ring, 100);
  EXPECT_LE(misses, 4);  // arcs as cubics stay within a fraction of a pixel
  EXPECT_EQ(img->at(100, 100)[2], 255);
}

struct Generated {
  std::string name;
  std::uint64_t count;
  // False when the manifest has a dash in place of the extent; box is then not filled in and must
  // not be compared.
  bool compare;
  Bounds box;
};

// Generates the drawings once and shares them between the tests, which therefore must only read
// them. If the script fails, the assertion in the suite set-up reports it with a hint on what to
// install.
class EzdxfDrawings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vossel::testing::TempDir();
    std::string cmd = std::string(TW2_DEBIAN_PYTHON) + " " + TW2_CAD_TEST_DIR + "/make_drawings.py " + dir_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ezdxf (python3-ezdxf) is needed: run scripts/bootstrap";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A line holds a name, an entity count and the extent as min x, min y, max x and max y. A
  // manifest that cannot be opened gives an empty list, not an error, so callers need to check the
  // size.
  static std::vector<Generated> manifest() {
    std::ifstream in(dir_->path() / "manifest.txt");
    std::vector<Generated> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      Generated g;
      std::string a, b, c, d;
      s >> g.name >> g.count >> a >> b >> c >> d;
      g.compare = a != "-";
      if (g.compare) g.box = {std::stod(a), std::stod(b), std::stod(c), std::stod(d)};
      out.push_back(g);
    }
    return out;
  }
  static std::string bytes(const std::string& name) {
    return vossel::testing::read_file(dir_->path() / (name + ".dxf"));
  }
  // Owned by the suite: created in SetUpTestSuite, deleted and reset in TearDownTestSuite.
  static vossel::testing::TempDir* dir_;
};
vossel::testing::TempDir* EzdxfDrawings::dir_ = nullptr;

TEST_F(EzdxfDrawings, ExtentsAndCountsMatchEzdxf) {
  auto all = manifest();
  // Without this, an empty manifest would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GE(all.size(), 10u);
  for (const auto& g : all) {
    auto d = open(bytes(g.name), kPreviewBudget);
    ASSERT_TRUE(d) << g.name << ": " << d.error().text();
    EXPECT_EQ(d->entity_count, g.count) << g.name;
    EXPECT_GT(d->drawn_count, 0u) << g.name;
    // Entities of kinds the walk cannot draw raise this count, so a new sample drawing may hold
    // only supported or silently skipped kinds.
    EXPECT_EQ(d->diagnostic_count, 0u) << g.name;
    if (!g.compare) continue;
    double diag = std::hypot(g.box.max_x - g.box.min_x, g.box.max_y - g.box.min_y);
    // A thousandth of the diagonal, so the tolerance follows the drawing's size: a 300 x 400
    // extent has a diagonal of 500 and allows 0.5.
    double tol = diag * 0.001;
    EXPECT_NEAR(d->bounds.min_x, g.box.min_x, tol) << g.name;
    EXPECT_NEAR(d->bounds.min_y, g.box.min_y, tol) << g.name;
    EXPECT_NEAR(d->bounds.max_x, g.box.max_x, tol) << g.name;
    EXPECT_NEAR(d->bounds.max_y, g.box.max_y, tol) << g.name;
  }
}

TEST_F(EzdxfDrawings, VersionsAndBinaryForm) {
  auto text = open(bytes("whole_plan"));
  auto binary = open(bytes("whole_plan_binary"));
  ASSERT_TRUE(text && binary);
  EXPECT_EQ(text->version, "AC1032");
  EXPECT_EQ(binary->version, "AC1032");
  // The text and binary files should hold the same drawing, so both must give the same number of
  // drawn entities and primitives.
  EXPECT_EQ(binary->drawn_count, text->drawn_count);
  EXPECT_EQ(binary->scene.primitives.size(), text->scene.primitives.size());
  EXPECT_EQ(open(bytes("old_r12"))->release, "AutoCAD R12");
}

TEST_F(EzdxfDrawings, PictureInksTheDrawingExtent) {
  auto d = open(bytes("solids_faces"));  // 0..14 x 0..4
  ASSERT_TRUE(d);
  // 14 x 4 units on 280 x 80 pixels is 20 pixels per unit in both directions.
  auto img = render_cad_scene(d->scene, {0, 0, 14, 4}, 280, 80, 1);
  ASSERT_TRUE(img);
  // The limits start inside out so the first inked pixel replaces them. If nothing is inked, x0
  // stays at 280 and the first check below fails.
  std::uint32_t x0 = img->width, x1 = 0, y0 = img->height, y1 = 0;
  // The expected total is 6400 for the solid plus 160 + 120 for the outline, 6680 in all, within
  // 300. A missing solid would fall far short, and a filled 80 x 60 face would add about 4800.
  std::size_t inked = 0;
  for (std::uint32_t y = 0; y < img->height; ++y)
    for (std::uint32_t x = 0; x < img->width; ++x)
      if (img->at(x, y)[0] < 200 || img->at(x, y)[1] < 200 || img->at(x, y)[2] < 200) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        ++inked;
      }
  EXPECT_LE(x0, 1u);
  EXPECT_GE(x1, 278u);
  EXPECT_LE(y0, 1u);
  EXPECT_GE(y1, 78u);
  // The solid (ezdxf gives its corners in drawing order) fills 80 x 80 px, the face is an outline.
  EXPECT_NEAR(double(inked), 6400 + 2 * 80 + 2 * 60, 300);
}

}  // namespace
}  // namespace tw2::cad
