#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_writer.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata::kicad {
namespace {

// The faces stay open for the life of the process. A font file saved over in
// place meanwhile (a copy onto it, a font manager's update) must not leave
// them reading through a map of the file cut short: the fault would end the
// whole program at the next drawing that measures text.
TEST(TextMeasureTest, AFontFileSavedOverInPlaceEndsNoLaterMeasure) {
  const std::filesystem::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(font)) << "no system fonts: run scripts/bootstrap (fonts-dejavu-core)";
  tw2::testing::TempDir dir;
  const std::filesystem::path copy = dir.path() / "fonts" / "DejaVuSans.ttf";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(font, copy);
  std::ofstream(dir.path() / "fonts.conf") << "<?xml version=\"1.0\"?><fontconfig><dir>" << copy.parent_path().string()
                                           << "</dir><cachedir>" << (dir.path() / "cache").string()
                                           << "</cachedir></fontconfig>";
  // A process of its own: the database is made once per process, from the
  // fonts fontconfig lists there.
  EXPECT_EXIT(
      {
        ::setenv("FONTCONFIG_FILE", (dir.path() / "fonts.conf").c_str(), 1);
        auto fonts = load_font_database();
        if (!fonts->has_faces() || !fonts->advance(U'A', false, false)) std::_Exit(3);
        std::filesystem::resize_file(copy, 0);
        for (char32_t c = U'B'; c <= U'z'; ++c) (void)fonts->advance(c, false, false);
        std::_Exit(fonts->advance(U'A', false, false) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TextMeasureTest, SystemFontsAndTheCache) {
  auto fonts = load_font_database();
  ASSERT_TRUE(fonts->has_faces()) << "no system fonts: run scripts/bootstrap (fonts-dejavu-core)";
  EXPECT_EQ(fonts->sans_serif_family(), "DejaVu Sans");
  TextMeasurer m;
  ASSERT_TRUE(m.enabled());
  const double i = m.measure("i", false, false, 0.72), w = m.measure("W", false, false, 0.72);
  EXPECT_GT(w, i);  // real advances, not the 0.6 em estimate
  EXPECT_NEAR(m.measure("ab\nabc", false, false, 0.72), m.measure("abc", false, false, 0.72), 1e-12);
  EXPECT_GT(m.measure("abc", true, false, 0.72), m.measure("abc", false, false, 0.72));
  EXPECT_EQ(m.measure("\x01\x02", false, false, 0.72), 0);
  EXPECT_EQ(m.measure("a", false, false, -1), 0);

  // Characters beyond the 512th distinct one count 0.6 em.
  TextMeasurer full;
  std::string many;
  for (char32_t c = 0x4E00; c < 0x4E00 + 600; ++c) {
    many.clear();
    const char32_t cp = c;
    many += static_cast<char>(0xE0 | (cp >> 12));
    many += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (cp & 0x3F));
    full.measure(many, false, false, 0.72);
  }
  EXPECT_EQ(full.cached(), kMaxMeasuredCharacters);
  EXPECT_DOUBLE_EQ(full.measure("\xE4\xB8\x80\xE4\xB8\x80" /* cached */, false, false, 0.72) / 2,
                   full.measure("\xE4\xB8\x80", false, false, 0.72));
  EXPECT_DOUBLE_EQ(full.measure("\xE4\xBF\xBF", false, false, 0.72), kFallbackAdvance);
}

TEST(BoundsMeterTest, PathsArcsAndCosts) {
  struct Case {
    const char* d;
    std::optional<DrawBounds> want;
  } cases[] = {
      {"M-1 0 A1 1 0 0 0 1 0", DrawBounds{-1, 0, 1, 1}},
      {"M-1 0 A1 1 0 0 1 1 0", DrawBounds{-1, -1, 1, 0}},
      {"M0 0 L5 5 L-9 9 L2 1", DrawBounds{0, 0, 2, 1}},
      {"M0,0 L1,1", std::nullopt},
      {"M1-2 L3-4", std::nullopt},
  };
  for (const auto& c : cases) {
    BoundsMeter meter;
    meter.path(c.d, std::nullopt, std::nullopt, false);
    EXPECT_GT(meter.used_budget(), 8u) << c.d;
    auto got = meter.bounds();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.d;
    if (!got) continue;
    EXPECT_NEAR(got->min_x, c.want->min_x, 1e-9) << c.d;
    EXPECT_NEAR(got->min_y, c.want->min_y, 1e-9) << c.d;
    EXPECT_NEAR(got->max_x, c.want->max_x, 1e-9) << c.d;
    EXPECT_NEAR(got->max_y, c.want->max_y, 1e-9) << c.d;
  }
  BoundsMeter meter;
  meter.line(0, 0, 10, 0, 2, {});
  meter.circle(20, 0, 1, Stroke{2, {}}, std::nullopt);
  EXPECT_EQ(meter.used_budget(), 16u);
  EXPECT_NEAR(meter.bounds()->max_x, 22, 1e-12);
  EXPECT_NEAR(meter.bounds()->min_y, -2, 1e-12);
}

// An image the writer refuses (bad MIME or Base64 text) must neither cost
// nor widen the box, or the view would frame something never drawn.
TEST(BoundsMeterTest, ImagesTakeTheWritersChecks) {
  struct Case {
    const char* mime;
    const char* data;
    bool drawn;
  } cases[] = {
      {"image/png", "iVBORw0KGgo=", true},
      {"image/png;x", "iVBORw0KGgo=", false},
      {"", "iVBORw0KGgo=", false},
      {"image/png", "", false},
      {"image/png", "not base64!", false},
  };
  for (const auto& c : cases) {
    BoundsMeter meter;
    SvgWriter writer(1);
    for (DrawingSink* sink : std::initializer_list<DrawingSink*>{&meter, &writer})
      sink->image(c.mime, c.data, 320, 1, 2, 3, 4);
    EXPECT_EQ(meter.used_budget(), writer.used_budget()) << c.mime << " " << c.data;
    EXPECT_EQ(meter.used_budget(), c.drawn ? 18u : 0u) << c.mime << " " << c.data;
    ASSERT_EQ(meter.bounds().has_value(), c.drawn) << c.mime << " " << c.data;
    if (!c.drawn) continue;
    EXPECT_DOUBLE_EQ(meter.bounds()->min_x, 1);
    EXPECT_DOUBLE_EQ(meter.bounds()->min_y, 2);
    EXPECT_DOUBLE_EQ(meter.bounds()->max_x, 4);
    EXPECT_DOUBLE_EQ(meter.bounds()->max_y, 6);
  }
}

// Draws texts of every justification and angle and checks that the inked
// pixels of the rendered picture lie inside the measured box.
TEST(BoundsMeterTest, NeverCropsRenderedText) {
  for (std::uint8_t h = 0; h < 3; ++h)
    for (double angle : {0.0, 30.0, 90.0}) {
      TextStyle s;
      s.size = 10;
      s.h_justify = h;
      s.v_justify = static_cast<std::uint8_t>(2 - h);
      s.angle = angle;
      s.bold = h == 1;
      BoundsMeter meter;
      SvgWriter writer(1);
      for (DrawingSink* sink : std::initializer_list<DrawingSink*>{&meter, &writer})
        sink->text("Wide Text\nqjy", s, 100, 100);
      auto b = meter.bounds();
      ASSERT_TRUE(b);
      const ViewBox view{0, 0, 200, 200};
      const std::string svg = std::move(writer).finish(view, {0, 255, 255, 255});
      auto pic = rasterise_svg_picture(svg, 400, 400);
      ASSERT_TRUE(pic) << pic.error();
      int w = 0, hh = 0;
      std::uint8_t* rgba = WebPDecodeRGBA(pic->bytes.data(), pic->bytes.size(), &w, &hh);
      ASSERT_NE(rgba, nullptr);
      double min_x = 1e9, min_y = 1e9, max_x = -1e9, max_y = -1e9;
      for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x)
          if (rgba[(y * w + x) * 4 + 3] > 32) {
            min_x = std::min(min_x, x / 2.0), max_x = std::max(max_x, (x + 1) / 2.0);
            min_y = std::min(min_y, y / 2.0), max_y = std::max(max_y, (y + 1) / 2.0);
          }
      WebPFree(rgba);
      ASSERT_LT(min_x, max_x) << "nothing inked";
      const double slack = 1.0;  // anti-aliased edge pixels
      EXPECT_GE(min_x + slack, b->min_x) << int(h) << " " << angle;
      EXPECT_GE(min_y + slack, b->min_y) << int(h) << " " << angle;
      EXPECT_LE(max_x - slack, b->max_x) << int(h) << " " << angle;
      EXPECT_LE(max_y - slack, b->max_y) << int(h) << " " << angle;
    }
}

TEST(SvgPictureTest, SizesAndErrors) {
  EXPECT_EQ(fit_raster_size(256, 4096, 200, 100), (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
  EXPECT_EQ(fit_raster_size(10000, 4096, 200, 100), (std::pair<std::uint32_t, std::uint32_t>{4096, 2048}));
  EXPECT_EQ(fit_raster_size(256, 4096, 0.4, 0.4), (std::pair<std::uint32_t, std::uint32_t>{102, 102}));
  auto bad = rasterise_svg_picture("<svg", 10, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("drawing SVG parse error: ")) << bad.error();
  SkippedKinds kinds;
  note_skipped_kind(kinds, "image");
  note_skipped_kind(kinds, "image");
  EXPECT_EQ(kinds["image"], 2u);
  EXPECT_EQ(strip_char("a\rb\r", '\r'), "ab");
  EXPECT_EQ(mirror_matrix_x({1, 2, 3, 4}), (std::array<double, 4>{-1, -2, 3, 4}));
}

// The picture's size is rounded from the drawing's, so its aspect may differ
// slightly; the drawing is stretched to it rather than letterboxed.
TEST(SvgPictureTest, TheDrawingFillsThePictureOnBothAxes) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"1\" viewBox=\"0 0 3 1\">"
      "<rect width=\"3\" height=\"1\" fill=\"#ff0000\"/></svg>";
  auto pic = rasterise_svg_picture(svg, 30, 20);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->width, 30u);
  EXPECT_EQ(pic->height, 20u);
  int w = 0, h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(pic->bytes.data(), pic->bytes.size(), &w, &h);
  ASSERT_NE(rgba, nullptr);
  int uncovered = 0;
  for (int i = 0; i < w * h; ++i)
    if (rgba[i * 4 + 3] < 250) ++uncovered;
  WebPFree(rgba);
  EXPECT_EQ(uncovered, 0);
}

// A polygon that the work budget admits is drawn however long its points
// attribute grows: here past the 10 MB at which an XML parser stops by default.
TEST(SvgPictureTest, APolygonWithinTheBudgetIsDrawnWhateverItsTextLength) {
  SvgWriter writer(1);
  std::vector<DrawPoint> points;
  for (int k = 0; k < 800000; ++k) points.push_back({5.123456 + (k % 1000) * 0.01, 5.654321 + (k / 1000) * 0.01});
  writer.polyline(points, false, Stroke{0.5, {1, 0, 0, 0}}, std::nullopt);
  ASSERT_FALSE(writer.overflowed());
  const std::string svg = std::move(writer).finish({0, 0, 20, 20}, {1, 255, 255, 255});
  ASSERT_GT(svg.size(), 10'500'000u);
  auto pic = rasterise_svg_picture(svg, 20, 20);
  ASSERT_TRUE(pic) << pic.error();
  int w = 0, h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(pic->bytes.data(), pic->bytes.size(), &w, &h);
  ASSERT_NE(rgba, nullptr);
  const std::uint8_t centre = rgba[(10 * w + 10) * 4], corner = rgba[(1 * w + 1) * 4];
  WebPFree(rgba);
  EXPECT_LT(centre, 64);    // inked by the polyline
  EXPECT_EQ(corner, 255);   // the white background
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
