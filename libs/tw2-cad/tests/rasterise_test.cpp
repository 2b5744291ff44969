#include "tw2/cad/rasterise.hpp"

#include "tw2/cad/geometry.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace tw2::cad {
namespace {

Contour rect(double x0, double y0, double x1, double y1) {
  Contour c;
  c.start = {x0, y0};
  c.commands = {ContourCommand::line({x1, y0}), ContourCommand::line({x1, y1}), ContourCommand::line({x0, y1})};
  c.closed = true;
  return c;
}

Contour hline(double x0, double x1, double y) {
  Contour c;
  c.start = {x0, y};
  c.commands = {ContourCommand::line({x1, y})};
  return c;
}

DrawStyle colour(Rgb c) {
  DrawStyle s;
  s.colour = c;
  return s;
}

StrokeSpec fill() { return {StrokeKind::Fill, 0, nullptr, 0}; }

int inked_rows(const RgbaImage& img, std::uint32_t x) {
  int n = 0;
  for (std::uint32_t y = 0; y < img.height; ++y)
    if (img.at(x, y)[0] < 250) ++n;
  return n;
}

TEST(RenderCadScene, RefusesBadViewsAndSizes) {
  CadScene empty;
  struct Case {
    ViewRect view;
    std::uint32_t w, h;
    bool ok;
  } cases[] = {
      {{1, 0, 0, 1}, 10, 10, false},   {{0, 0, 1, 1}, 0, 10, false},     {{0, 0, 1, 1}, 8193, 10, false},
      {{0, 0, 1, 1}, 5000, 5000, false}, {{0, 0, 1, 1}, 4096, 4096, true}, {{0, 0, 0, 0}, 10, 10, false},
      {{0, NAN, 1, 1}, 10, 10, false}, {{0, 0, 1, 0}, 10, 10, true},
  };
  for (const auto& c : cases) {
    auto img = render_cad_scene(empty, c.view, c.w, c.h, 1);
    EXPECT_EQ(img.has_value(), c.ok) << c.w << "x" << c.h;
    if (img) {
      EXPECT_EQ(img->at(0, 0)[0], 255);  // background
    }
  }
}

TEST(RenderCadScene, LetterboxesAndFlipsY) {
  SceneBuilder b(10);
  b.add_contours({rect(0, 50, 100, 100)}, colour({255, 0, 0}), fill());  // upper half of the view
  CadScene s = std::move(b).finish_scene();
  auto img = render_cad_scene(s, {0, 0, 100, 100}, 200, 100, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at(25, 25)[1], 255);  // band left of the view stays white
  EXPECT_EQ(img->at(100, 25)[1], 0);   // red, at the top of the image
  EXPECT_EQ(img->at(100, 75)[1], 255);
  EXPECT_EQ(img->at(175, 25)[1], 255);
}

TEST(RenderCadScene, CullsWithSixteenPixelMargin) {
  // Device-pixel strokes reach past their bounds, so culling shows in the image.
  DrawStyle wide = colour({0, 0, 0});
  wide.width = 60;
  Contour near{{ContourCommand::line({-10, 100})}, {-10, 0}, false};  // 10 px outside
  Contour far{{ContourCommand::line({-20, 100})}, {-20, 0}, false};   // 20 px outside
  for (auto [contour, inked] : {std::pair{near, true}, std::pair{far, false}}) {
    SceneBuilder b(10);
    b.add_stroked_contours({contour}, wide);
    auto img = render_cad_scene(std::move(b).finish_scene(), {0, 0, 100, 100}, 100, 100, 1);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(2, 50)[0] < 128, inked) << contour.start.x;
  }
}

TEST(RenderCadScene, BoundsWithNotANumberAreNotVisible) {
  // Any one edge is enough; the others still lie inside the view.
  for (double Bounds::*edge : {&Bounds::min_x, &Bounds::min_y, &Bounds::max_x, &Bounds::max_y}) {
    SceneBuilder b(10);
    b.add_contours({rect(20, 20, 80, 80)}, colour({255, 0, 0}), fill());
    CadScene s = std::move(b).finish_scene();
    ASSERT_EQ(s.primitives.size(), 1u);
    s.primitives[0].bounds.*edge = NAN;
    auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(50, 50)[1], 255);
  }
}

TEST(RenderCadScene, GroupCompositesOnceAndEraseStaysInside) {
  SceneBuilder b(10);
  b.add_contours({rect(0, 0, 100, 100)}, colour({0, 0, 255}), fill());  // outside the group
  b.begin_opacity_group(0.5f);
  b.add_contours({rect(0, 0, 60, 100)}, colour({255, 0, 0}), fill());
  b.add_contours({rect(40, 0, 100, 100)}, colour({255, 0, 0}), fill());
  DrawStyle erase = colour({0, 0, 0});
  erase.erase = true;
  b.add_contours({rect(80, 0, 100, 100)}, erase, fill());
  b.end_opacity_group();
  CadScene s = std::move(b).finish_scene();
  auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
  ASSERT_TRUE(img);
  const std::uint8_t* single = img->at(20, 50);
  const std::uint8_t* overlap = img->at(50, 50);
  EXPECT_EQ(single[0], overlap[0]);
  EXPECT_NEAR(single[0], 128, 2);
  EXPECT_NEAR(single[2], 127, 2);
  const std::uint8_t* erased = img->at(90, 50);  // group content gone, blue below stays
  EXPECT_EQ(erased[0], 0);
  EXPECT_EQ(erased[2], 255);
}

// A wide square-capped slanted stroke in a translucent group shows all of
// its cap, and nothing of it is left over for a later group to composite.
TEST(RenderCadScene, SquareCapCornersStayWithTheirGroup) {
  // groups 0: the stroke alone; 1: in a translucent group; 2: followed by a
  // second translucent group whose two far-apart squares span the image.
  auto render = [](int groups) {
    SceneBuilder b(10);
    Contour slant;
    slant.start = {20, 20};
    slant.commands = {ContourCommand::line({40, 40})};
    if (groups > 0) b.begin_opacity_group(0.5f);
    b.add_contours({slant}, colour({255, 0, 0}), StrokeSpec{StrokeKind::DrawingUnits, 20, nullptr, 2});
    if (groups > 0) b.end_opacity_group();
    if (groups > 1) {
      b.begin_opacity_group(0.5f);
      b.add_contours({rect(0, 0, 2, 2)}, colour({0, 0, 255}), fill());
      b.add_contours({rect(98, 98, 100, 100)}, colour({0, 0, 255}), fill());
      b.end_opacity_group();
    }
    CadScene s = std::move(b).finish_scene();
    return *render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
  };
  const RgbaImage direct = render(0), alone = render(1), followed = render(2);
  for (std::uint32_t y = 40; y < 56; ++y) {  // the cap's corner reaches row 46
    EXPECT_NEAR(255 - alone.at(40, y)[1], (255 - direct.at(40, y)[1]) / 2.0, 2) << y;
    EXPECT_EQ(followed.at(40, y)[1], alone.at(40, y)[1]) << y;
  }
}

TEST(RenderCadScene, LeadingEraseInGroupHasNoEffect) {
  SceneBuilder b(10);
  b.begin_opacity_group(1.0f);
  DrawStyle erase;
  erase.erase = true;
  b.add_contours({rect(0, 0, 100, 100)}, erase, fill());
  b.add_contours({rect(0, 0, 50, 100)}, colour({0, 255, 0}), fill());
  CadScene s = std::move(b).finish_scene();
  auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
  EXPECT_EQ(img->at(25, 50)[1], 255);
  EXPECT_EQ(img->at(25, 50)[0], 0);
  EXPECT_EQ(img->at(75, 50)[0], 255);  // white background survives
}

TEST(RenderCadScene, DevicePixelWidthFollowsPixelRatio) {
  struct Case {
    float ratio;
    double y;  // pixel-aligned for the expected width
    int rows;
  } cases[] = {{2.0f, 50, 2}, {0.0f, 50.5, 1}, {NAN, 50.5, 1}, {1.0f, 50.5, 1}};
  for (const auto& c : cases) {
    SceneBuilder b(10);
    b.add_stroked_contours({hline(0, 100, c.y)}, colour({0, 0, 0}));  // 1 device pixel wide
    CadScene s = std::move(b).finish_scene();
    auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, c.ratio);
    EXPECT_EQ(inked_rows(*img, 50), c.rows) << c.ratio;
  }
}

TEST(RenderCadScene, ShortDashPatternsDrawSolid) {
  SceneBuilder b(10);
  DrawStyle dashed = colour({0, 0, 0});
  dashed.dash = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, 0.5f});
  b.add_stroked_contours({hline(0, 10, 5)}, dashed);
  CadScene s = std::move(b).finish_scene();
  auto count_ink = [](const RgbaImage& img) {
    int n = 0;
    std::uint32_t row = img.height / 2;
    for (std::uint32_t x = 0; x < img.width; ++x)
      if (img.at(x, row)[0] < 128) ++n;
    return n;
  };
  auto solid = render_cad_scene(s, {0, 0, 10, 10}, 30, 30, 1);   // scale 3: 3 px pattern
  auto dashes = render_cad_scene(s, {0, 0, 10, 10}, 40, 40, 1);  // scale 4
  EXPECT_GE(count_ink(*solid), 29);
  EXPECT_NEAR(count_ink(*dashes), 20, 2);
}

TEST(RenderCadScene, HairlinesCoverTheirPixelsInDrawingOrder) {
  SceneBuilder b(10);
  StrokeSpec hair{StrokeKind::DevicePixels, 1, nullptr, 0};
  b.add_contours({hline(10, 90, 50.5)}, colour({0, 0, 0}), hair);           // along a pixel row's centre
  Contour diagonal;
  diagonal.start = {10.5, 10.5};
  diagonal.commands = {ContourCommand::line({40.5, 40.5})};
  b.add_contours({diagonal}, colour({0, 0, 255}), hair);
  b.add_contours({rect(60, 40, 80, 60)}, colour({255, 0, 0}), fill());      // drawn after: covers the line
  CadScene s = std::move(b).finish_scene();
  auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at(30, 49)[0], 0);  // y flipped: drawing row 50.5 is image row 49
  EXPECT_EQ(img->at(30, 48)[0], 255);
  EXPECT_EQ(img->at(30, 50)[0], 255);
  EXPECT_EQ(img->at(5, 49)[0], 255);  // nothing past the round end
  EXPECT_EQ(img->at(70, 49)[0], 255);  // the fill drawn later is on top
  EXPECT_EQ(img->at(70, 49)[1], 0);
  EXPECT_EQ(img->at(25, 74)[2], 255);  // the diagonal's pixels are blue
  EXPECT_LT(img->at(25, 74)[0], 10);
  EXPECT_EQ(img->at(25, 70)[0], 255);
  EXPECT_EQ(inked_rows(*img, 50), 1);  // one pixel wide
  EXPECT_EQ(inked_rows(*img, 95), 0);
}

TEST(RenderCadScene, BackgroundFillsEveryPixelLeftBare) {
  // White is painted by the pass that makes the pixels, any other colour by
  // cairo: both leave the same opaque background under the same strokes.
  for (Rgb bg : {Rgb{255, 255, 255}, Rgb{255, 255, 254}, Rgb{0, 0, 0}, Rgb{10, 20, 30}}) {
    SceneBuilder b(10);
    b.add_contours({hline(10, 90, 50.5)}, colour({0, 0, 255}), {StrokeKind::DevicePixels, 1, nullptr, 0});
    b.add_contours({rect(60, 10, 80, 30)}, colour({255, 0, 0}), fill());
    CadScene s = std::move(b).finish_scene();
    s.background = bg;
    auto img = render_cad_scene(s, {0, 0, 100, 100}, 100, 100, 1);
    ASSERT_TRUE(img);
    int bare = 0;
    for (std::uint32_t y = 0; y < 100; ++y)
      for (std::uint32_t x = 0; x < 100; ++x) {
        const std::uint8_t* p = img->at(x, y);
        bare += p[0] == bg.r && p[1] == bg.g && p[2] == bg.b && p[3] == 255;
      }
    EXPECT_EQ(bare, 100 * 100 - 82 - 20 * 20) << int(bg.b);  // all but the line (round ends) and the fill
    const std::uint8_t* line = img->at(30, 49);
    EXPECT_EQ((std::array<int, 4>{line[0], line[1], line[2], line[3]}), (std::array<int, 4>{0, 0, 255, 255}));
    const std::uint8_t* red = img->at(70, 80);
    EXPECT_EQ((std::array<int, 4>{red[0], red[1], red[2], red[3]}), (std::array<int, 4>{255, 0, 0, 255}));
  }
}

// Zoomed far in, a shape may reach millions of pixels past the image, beyond
// what the rasteriser's fixed-point coordinates hold; its visible part must
// still be drawn where it belongs.
TEST(RenderCadScene, ShapesReachingFarPastTheImageDrawTheirVisiblePart) {
  const double far = 1e7;
  Contour disk = arc_to_cubics({50, 50 - far}, {far, 0}, {0, far}, 0, 2 * M_PI);  // its top touches y = 50
  disk.closed = true;
  StrokeSpec wide{StrokeKind::DrawingUnits, 10, nullptr, 0};
  Contour corner;  // left open: a fill closes it far outside the image
  corner.start = {-far, 50};
  corner.commands = {ContourCommand::line({50, 50}), ContourCommand::line({50, -far})};
  struct Case {
    const char* name;
    Contour contour;
    StrokeSpec stroke;
    std::uint32_t inked_x, inked_y, bare_x, bare_y;
  } cases[] = {
      {"fill", rect(0, 0, far, 10), fill(), 50, 95, 50, 50},
      {"wide stroke", hline(10, far, 50), wide, 50, 50, 5, 50},
      {"curved fill", disk, fill(), 50, 75, 50, 25},
      {"open fill", corner, fill(), 5, 94, 75, 25},
  };
  for (const auto& c : cases) {
    SceneBuilder b(10);
    b.add_contours({c.contour}, colour({0, 0, 0}), c.stroke);
    auto img = render_cad_scene(std::move(b).finish_scene(), {0, 0, 100, 100}, 100, 100, 1);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->at(c.inked_x, c.inked_y)[0], 0) << c.name;
    EXPECT_EQ(img->at(c.bare_x, c.bare_y)[0], 255) << c.name;
  }
}

TEST(EncodePng, AFailureIsTheEncodersOwnText) {
  RgbaImage tiny{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  auto png = encode_png(tiny);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Wider than the encoder's surfaces can be.
  RgbaImage too_wide{40000, 1, std::vector<std::uint8_t>(160000)};
  auto refused = encode_png(too_wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cairo_status_to_string(CAIRO_STATUS_INVALID_SIZE));
}

TEST(DrawingHelpers, FormatAndSkippedFraction) {
  EXPECT_EQ(drawing_format_for_extension("DWG"), DrawingFormat::Dwg);
  EXPECT_EQ(drawing_format_for_extension("dxf"), DrawingFormat::Dxf);
  EXPECT_EQ(drawing_format_for_extension("dwgx"), DrawingFormat::Unknown);
  EXPECT_EQ(drawing_format_for_extension(""), DrawingFormat::Unknown);
  EXPECT_EQ(skipped_fraction(0, 0), 0.0);
  EXPECT_EQ(skipped_fraction(1, 3), 0.75);
}

// Many hairlines in one run are painted band by band, a few at a time in
// order: the pixels must be the same. Both scenes hold the same strokes and
// the same fills (in a strip no stroke reaches); in one the fills come last,
// in the other one after every 3000 strokes, which splits the strokes into
// short runs. Colours are random and strokes overlap, so a changed order of
// blends on any pixel shows.
TEST(RenderCadScene, LongHairlineRunsPaintLikeShortOnes) {
  std::uint64_t x = 0x2545f4914f6cdd1du;
  auto next = [&](int n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<double>(x % static_cast<std::uint64_t>(n));
  };
  struct Stroke {
    Contour contour;
    Rgb colour;
  };
  std::vector<Stroke> strokes;
  for (int i = 0; i < 40000; ++i) {
    Contour c;
    c.start = {next(9000) / 10 - 20, next(10800) / 10 - 20};  // some start outside the picture
    const int kind = i % 97 == 0 ? 2 : i % 89 == 0 ? 1 : 0;
    if (kind == 0) c.commands = {ContourCommand::line({c.start.x + next(60) / 10 - 3, c.start.y + next(60) / 10 - 3})};
    if (kind == 1) c.commands = {ContourCommand::line({c.start.x + next(150) - 75, c.start.y + next(1000) - 500})};
    if (kind == 2)  // a polyline whose segments share their ends
      for (int k = 0; k < 5; ++k) c.commands.push_back(ContourCommand::line({c.start.x + k * 7.3, c.start.y + (k % 2) * 40.7}));
    strokes.push_back({c, Rgb{static_cast<std::uint8_t>(next(256)), static_cast<std::uint8_t>(next(256)),
                              static_cast<std::uint8_t>(next(256))}});
  }
  auto render = [&](bool fills_among_strokes) {
    SceneBuilder b(100000);
    int fills = 0;
    auto add_fill = [&] {
      const double y = 10 + 20 * fills++;
      b.add_contours({rect(960, y, 1000, y + 10)}, colour({0, 0, 200}), fill());
    };
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      b.add_stroked_contours({strokes[i].contour}, colour(strokes[i].colour));
      if (fills_among_strokes && i % 3000 == 2999) add_fill();
    }
    while (fills < static_cast<int>(strokes.size() / 3000)) add_fill();
    return render_cad_scene(std::move(b).finish_scene(), {0, 0, 1024, 1024}, 1024, 1024, 1);
  };
  auto long_runs = render(false), short_runs = render(true);
  ASSERT_TRUE(long_runs && short_runs);
  EXPECT_EQ(long_runs->at(980, 1024 - 15)[2], 200);  // the fills were drawn
  EXPECT_EQ(short_runs->at(980, 1024 - 15)[2], 200);
  std::size_t inked = 0, differing = 0;
  for (std::size_t i = 0; i < long_runs->pixels.size(); i += 4) {
    inked += long_runs->pixels[i] != 255 || long_runs->pixels[i + 1] != 255 || long_runs->pixels[i + 2] != 255;
    differing += std::memcmp(&long_runs->pixels[i], &short_runs->pixels[i], 4) != 0;
  }
  EXPECT_GT(inked, 150000u);
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace tw2::cad
