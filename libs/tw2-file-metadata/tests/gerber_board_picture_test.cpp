/*
 * Checks the way from the bytes of a single layer to its picture: telling the format and kind of
 * layer, framing it, rasterizing it to coverage, colouring that over a background and encoding it
 * as WebP. Coverage is read from the alpha channel, where 255 is fully drawn and 0 is empty. Most
 * raster tests use a frame of 10 by 10 mm on few pixels, so that a pixel's expected value can be
 * worked out by hand. Input that cannot be drawn has to give an output without a thumbnail, not an
 * error.
 */
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>

#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata::gerber {
namespace {

// Only a view: the text has to outlive the span. Its length comes from the string view, so NUL
// bytes inside the text are kept.
std::span<const std::uint8_t> picture_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Six decimals, so the flash sits at (10, 10) mm and the pad reaches 5 mm from there to each side.
constexpr std::string_view kSquare = "%FSLAX26Y26*%%MOMM*%%ADD10R,10X10*%D10*X10000000Y10000000D03*M02*";

TEST(BoardPictureTest, KindsFromAttributesAndExtensions) {
  // A file function in the text beats the extension: Soldermask,Top wins over GTL. A function that
  // names no kind, such as Other,Component outline, leaves the choice to the extension, here gtp
  // for paste. The extension may be in capitals, start with a dot or be absent. For mechanical
  // layers the exact spelling counts: gm3 is an outline, gm01 is not.
  struct Case {
    std::string file;
    std::optional<std::string> ext;
    BoardLayerKind kind;
  } cases[] = {
      {"%TF.FileFunction,Soldermask,Top*%%FSLAX26Y26*%M02*", "GTL", BoardLayerKind::solder_mask},
      {"%FSLAX26Y26*%M02*", "gtl", BoardLayerKind::copper},
      {"%FSLAX26Y26*%M02*", "gm3", BoardLayerKind::outline},
      {"%FSLAX26Y26*%M02*", "g17", BoardLayerKind::other},
      {"%FSLAX26Y26*%M02*", "gm01", BoardLayerKind::other},
      {"%FSLAX26Y26*%M02*", ".gbo", BoardLayerKind::silkscreen},
      {"%TF.FileFunction,Other,Board outline*%M02*", "gbr", BoardLayerKind::outline},
      {"%TF.FileFunction,Other,Component outline*%M02*", "gtp", BoardLayerKind::paste},
      {"%TF.FileFunction,Profile,NP*%M02*", std::nullopt, BoardLayerKind::outline},
      {"M48\nT1C0.8\n%\n", std::nullopt, BoardLayerKind::drill},
      {"M48\nT1C0.8\n%\n", "XLN", BoardLayerKind::drill},
  };
  for (const auto& c : cases) {
    auto got = classify_gerber_layers(picture_bytes(c.file), c.ext);
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->kind, c.kind) << c.file;
  }
  // An extension that promises another format gets no layer from Gerber text, and a Gerber
  // extension does not rescue text that is no Gerber.
  EXPECT_FALSE(classify_gerber_layers(picture_bytes("%FSLAX26Y26*%M02*"), "drl"));
  EXPECT_FALSE(classify_gerber_layers(picture_bytes("%FSLAX26Y26*%M02*"), "gbrjob"));
  EXPECT_FALSE(classify_gerber_layers(picture_bytes("hello"), "gbr"));
}

TEST(BoardPictureTest, FormatDetection) {
  // Either an M48 header or a tool definition marks a drill file, also after leading white space.
  // M48 has to end there, so M481 and M48A fail below; a tool needs both its number and its size,
  // so T1C and TC1 fail as well.
  for (const char* drill : {"M48", "  M48;x", "M48 ", "\r\nT12C0.5", "T1C.5"})
    EXPECT_TRUE(is_drill_file(picture_bytes(drill))) << drill;
  for (const char* other : {"M481", "M48A", "T1C", "TC1", "m48", ""}) EXPECT_FALSE(is_drill_file(picture_bytes(other))) << other;
  EXPECT_TRUE(is_gerber_file(picture_bytes("x%MOMM")));
  // The explicit length keeps the NUL in the view; made from the plain literal, it would stop
  // after G04.
  EXPECT_FALSE(is_gerber_file(picture_bytes(std::string_view("G04\0", 4))));
}

TEST(BoardPictureTest, FramesAndSizes) {
  // The drawn area from 3.2 to 47.9 is widened to a frame from 0 to 50.
  auto f = frame_around({3.2, 3.2, 47.9, 47.9});
  EXPECT_EQ(f.x, 0);
  EXPECT_EQ(f.width, 50);
  // The frame is twice as wide as high. A request for 0 still gives one pixel, 10000 is cut to
  // 4096 with the height following, and for 3 the height of 1.5 is rounded up to 2.
  EXPECT_EQ(picture_size(0, 10, 5), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(picture_size(10000, 10, 5), (std::pair<std::uint32_t, std::uint32_t>{4096, 2048}));
  EXPECT_EQ(picture_size(3, 10, 5), (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
}

TEST(BoardPictureTest, LayerPictureIsLosslessWebp) {
  for (std::uint32_t size : {1u, 64u, 333u}) {
    auto result = render_gerber_preview(picture_bytes(kSquare), size, std::nullopt, "gtl");
    ASSERT_TRUE(result) << size;
    const ExtractOutput& out = *result;
    ASSERT_TRUE(out.thumbnail) << size;
    EXPECT_EQ(out.thumbnail->format, "webp");
    EXPECT_EQ(out.thumbnail->width, size);
    EXPECT_FALSE(out.metadata);
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(out.thumbnail->bytes.data(), out.thumbnail->bytes.size(), &w, &h);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(w), size);
    // Colours are sampled at the largest size only; in a picture of one pixel the centre and the
    // corner are the same place.
    if (size == 333) {
      // Frame 0..20 mm: the square covers 5..15 mm; the centre is copper, the corner background.
      const std::uint8_t* centre = rgba + (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
      EXPECT_EQ((std::array<int, 4>{centre[0], centre[1], centre[2], centre[3]}), (std::array<int, 4>{0xC8, 0x83, 0x3C, 255}));
      EXPECT_EQ((std::array<int, 4>{rgba[0], rgba[1], rgba[2], rgba[3]}), (std::array<int, 4>{0x1F, 0x21, 0x24, 255}));
    }
    WebPFree(rgba);
  }
  // Only erasing objects, a job without path, text that is no Gerber, a
  // file with nothing drawable, a stopped layer: an output without picture,
  // never an error.
  const struct {
    std::string text;
    const char* extension;
  } failures[] = {
      {"%FSLAX26Y26*%%MOMM*%%LPC*%%ADD10C,1*%D10*X0Y0D03*M02*", "gbr"},
      {std::string(kSquare), "gbrjob"},
      {"plain text", "gbr"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nX1Y1\n", "gbr"},
      {"%FSLAX26Y26*%%MOMM*%M02*", "gtl"},
      {"M48\nMETRIC\nT1C0.1\n%\nT1\nX0Y0\nR2000000X0.001\nX5.0Y5.0\nG99\n", "drl"},  // stopped by its budget
  };
  // A picture that cannot be made still counts as success, so each case checks that the result
  // holds a value and that both of its parts are empty.
  for (const auto& f : failures) {
    auto r = render_gerber_preview(picture_bytes(f.text), 64, std::nullopt, f.extension);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << f.text << ": " << r.error().text();
    EXPECT_FALSE(r->thumbnail) << f.text;
    EXPECT_FALSE(r->metadata) << f.text;
  }
}

// Opaque pictures go to the encoder as their own words, others through
// straight RGBA: either way the decoded pixels are the picture's, also the
// colour bytes of translucent edges.
TEST(BoardPictureTest, EncodedPicturesDecodeToTheSamePixels) {
  // A disc of 7.3 mm on 61 pixels for 20 mm has a round edge off the pixel grid, which gives
  // partly covered pixels.
  auto layer = classify_gerber_layers(picture_bytes("%FSLAX26Y26*%%MOMM*%%ADD10C,7.3*%D10*X10000000Y10000000D03*M02*"), "gtl");
  ASSERT_TRUE(layer);
  const BoardFrame frame{0, 0, 20, 20};
  auto coverage = rasterize_layer(layer->layer, frame, 61, 61);
  ASSERT_TRUE(coverage);
  for (bool opaque : {true, false}) {
    auto picture = Pixmap::create(61, 61);
    ASSERT_TRUE(picture);
    // Without this fill the picture keeps transparent pixels, and the layer goes on at alpha 150.
    // That is the translucent case.
    if (opaque) picture->fill(kBackground, 255);
    composite_layer(*coverage, {0xC8, 0x83, 0x3C}, opaque ? 255 : 150, *picture);
    // Pins which way the encoder is tested: the packed words exist only for the opaque picture.
    ASSERT_EQ(picture->opaque_argb().has_value(), opaque);
    auto encoded = encode_lossless_webp(*picture);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->format, "webp");
    int w = 0, h = 0;
    std::uint8_t* decoded = WebPDecodeRGBA(encoded->bytes.data(), encoded->bytes.size(), &w, &h);
    ASSERT_NE(decoded, nullptr);
    const auto want = picture->rgba();
    // This has to hold before the comparison, because std::equal reads as many bytes from the
    // decoded buffer as want has.
    ASSERT_EQ(static_cast<std::size_t>(w) * h * 4, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded)) << (opaque ? "opaque" : "translucent");
    WebPFree(decoded);
  }
}

TEST(BoardPictureTest, RegisteredForEveryGerberExtension) {
  auto registry = build_file_kind_tables({});
  // Each extension has to lead to an extractor that itself lists the full set of 65, so adding or
  // dropping one changes this number.
  for (const auto& ext : gerber_extensions()) {
    auto e = registry.preview_extractor_for(ext);
    ASSERT_NE(e, nullptr) << ext;
    EXPECT_EQ(e->extensions().size(), 65u);
  }
  auto out = registry.preview_extractor_for("GBR")->extract(picture_bytes(kSquare), 32, "gbr", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->thumbnail);
}

TEST(RasterTest, PolarityBudgetAndNegativeLayers) {
  const BoardFrame frame{0, 0, 10, 10};
  GerberLayer empty;
  auto blank = rasterize_layer(empty, frame, 8, 8);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->pixel(4, 4)[3], 0);
  // A negative layer starts out full, so the same empty layer now covers the picture.
  empty.negative = true;
  EXPECT_EQ(rasterize_layer(empty, frame, 8, 8)->pixel(4, 4)[3], 255);

  // Clear after dark erases; clear before dark does nothing.
  auto square = interpret_gerber_file("%FSLAX26Y26*%%MOMM*%%ADD10R,10X10*%%ADD11C,4*%D10*X5000000Y5000000D03*"
                                      "%LPC*%D11*X5000000Y5000000D03*M02*");
  // The pad fills the frame, and the clear disc of 4 mm then removes what lies within 2 mm of (5,
  // 5). The corner pixel is outside that disc and stays covered.
  auto cov = rasterize_layer(square, frame, 10, 10);
  EXPECT_EQ(cov->pixel(5, 5)[3], 0);
  EXPECT_EQ(cov->pixel(0, 0)[3], 255);

  // Each full-frame flash costs the whole picture plus the 2-pixel margin,
  // clipped: exactly 128 of them fit, 129 do not.
  std::string many = "%FSLAX26Y26*%%MOMM*%%ADD10R,20X20*%D10*";
  // The pad reaches from -5 to 15 mm over a frame of 0 to 10, so each flash still takes in the
  // whole picture after clipping.
  for (int k = 0; k < 128; ++k) many += "X5000000Y5000000D03*";
  EXPECT_TRUE(rasterize_layer(interpret_gerber_file(many + "M02*"), frame, 10, 10));
  EXPECT_FALSE(rasterize_layer(interpret_gerber_file(many + "X5000000Y5000000D03*M02*"), frame, 10, 10));

  // A stroke of width 0 is drawn one pixel wide.
  auto hair = rasterize_layer(interpret_gerber_file("%FSLAX26Y26*%%MOMM*%%ADD10C,0*%D10*X0Y5500000D02*X10000000Y5500000D01*M02*"),
                              frame, 10, 10);
  // One pixel is one millimetre and rows count from the top, so y = 5.5 mm is 4.5 from the top,
  // the middle of row 4.
  EXPECT_GT(hair->pixel(5, 4)[3], 100);

  // Contours are drawn as one path where that cannot change the result:
  // convex ones of either turn unite, a star keeps its own fill rule.
  auto contour = [](std::initializer_list<std::pair<double, double>> points, FillRule rule) {
    PathBuilder b;
    bool first = true;
    for (auto [x, y] : points) {
      if (first)
        b.move_to(x, y);
      else
        b.line_to(x, y);
      first = false;
    }
    b.close();
    return DrawObject{Polarity::dark, FillShape{rule, *b.finish()}};
  };
  GerberLayer shapes;
  shapes.objects.push_back(contour({{1, 1}, {6, 1}, {6, 6}, {1, 6}}, FillRule::non_zero));
  // This square turns the other way from the first. Joined unchanged under the non-zero rule,
  // their windings of +1 and -1 would cancel where they overlap and leave a hole.
  shapes.objects.push_back(contour({{4, 4}, {4, 9}, {9, 9}, {9, 4}}, FillRule::non_zero));
  // The points go to every second tip, so the lines cross and wind twice round the middle.
  // Non-zero would fill that middle; even-odd leaves it empty.
  std::initializer_list<std::pair<double, double>> star = {{5, 9.5}, {7.6, 1.4}, {0.7, 6.4}, {9.3, 6.4}, {2.4, 1.4}};
  shapes.objects.push_back(contour(star, FillRule::even_odd));
  auto united = rasterize_layer(shapes, frame, 20, 20);
  ASSERT_TRUE(united);
  // Two pixels make a millimetre here, so pixel (10, 8) has its centre at x = 5.25 and y = 5.75,
  // inside the overlap of 4 to 6 mm.
  EXPECT_EQ(united->pixel(10, 8)[3], 255);   // where the two squares overlap
  EXPECT_EQ(united->pixel(17, 3)[3], 255);   // the second square alone
  // The first square also covers the star's centre, so both squares have to go before the hole can
  // be seen.
  shapes.objects.erase(shapes.objects.begin(), shapes.objects.begin() + 2);
  auto starred = rasterize_layer(shapes, frame, 20, 20);
  EXPECT_EQ(starred->pixel(10, 9)[3], 0);    // the star's centre, even-odd
  EXPECT_EQ(starred->pixel(10, 4)[3], 255);  // its top arm

  Pixmap picture = *Pixmap::create(10, 10);
  auto before = picture.pixel(1, 1);
  composite_layer(*Pixmap::create(5, 5), {255, 0, 0}, 255, picture);
  EXPECT_EQ(picture.pixel(1, 1), before);
}

// Objects far off the picture leave it untouched, even where their pixel
// coordinates would wrap round into it (2^24 pixels away).
TEST(RasterTest, ObjectsFarOffThePictureDrawNothing) {
  const BoardFrame frame{0, 0, 10, 10};
  auto rect = [](double x0, double y0, double x1, double y1) {
    PathBuilder b;
    b.move_to(x0, y0);
    b.line_to(x1, y0);
    b.line_to(x1, y1);
    b.line_to(x0, y1);
    b.close();
    return *b.finish();
  };
  auto track = [](double x0, double x1, double y) {
    PathBuilder b;
    b.move_to(x0, y);
    b.line_to(x1, y);
    return *b.finish();
  };
  // This is 2^24 + 2. Wrapped at 2^24 the rectangle would land on columns 2 to 6, well inside the
  // picture, so a wrapped coordinate shows up as wrong pixels.
  const double far = 16777218;  // one millimetre is one pixel here
  struct Case {
    const char* name;
    DrawObject object;
    std::uint8_t want;  // alpha of every pixel
  } cases[] = {
      {"convex pad", {Polarity::dark, FillShape{FillRule::non_zero, rect(far, 2, far + 4, 6)}}, 0},
      {"even-odd fill", {Polarity::dark, FillShape{FillRule::even_odd, rect(far, 2, far + 4, 6)}}, 0},
      {"track", {Polarity::dark, StrokeShape{1, track(far, far + 3, 8)}}, 0},
      {"erasing group child",
       {Polarity::dark, GroupShape{{{true, {FillRule::non_zero, rect(-1, -1, 11, 11)}},
                                    {false, {FillRule::non_zero, rect(far, 2, far + 4, 6)}}}}},
       255},
  };
  for (const auto& c : cases) {
    GerberLayer layer;
    layer.objects.push_back(c.object);
    auto coverage = rasterize_layer(layer, frame, 10, 10);
    ASSERT_TRUE(coverage) << c.name;
    // Counting the bad pixels gives one message per case instead of up to a hundred.
    int wrong = 0;
    for (std::uint32_t y = 0; y < 10; ++y)
      for (std::uint32_t x = 0; x < 10; ++x) wrong += coverage->pixel(x, y)[3] != c.want;
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// A curve drawn after a close starts at the closed sub-path's first point,
// so its bulge is measured from there, not from the last point drawn.
TEST(RasterTest, PathBoundsMeasureACurveAfterACloseFromTheSubPathStart) {
  PathBuilder b;
  b.move_to(0, 0);
  b.line_to(4, 0);
  b.line_to(4, 4);
  b.close();
  b.cubic_to(0, -4, 4, -4, 4, 0);
  auto path = b.finish();
  ASSERT_TRUE(path);
  auto bounds = path_bounds(*path);
  ASSERT_TRUE(bounds);
  // From (0, 0) the curve's height is -12t(1 - t), which is lowest at t = 0.5 with -3. The control
  // points lie at -4, so the bounds follow the curve itself and not its control points.
  EXPECT_DOUBLE_EQ(bounds->y0, -3);
  EXPECT_DOUBLE_EQ(bounds->x0, 0);
  EXPECT_DOUBLE_EQ(bounds->x1, 4);
  EXPECT_DOUBLE_EQ(bounds->y1, 4);
}

// The looked-up picture is the painted one, pixel for pixel, for every
// coverage value an anti-aliased edge gives.
TEST(RasterTest, LookedUpCompositeEqualsPainted) {
  // A large disc, a thin full circle (its arc ends where it starts, round a centre 3.5 mm to the
  // right) and a thin slanted line. Together they give many different edge values.
  constexpr std::string_view kRing =
      "%FSLAX26Y26*%%MOMM*%%ADD10C,3.3*%%ADD11C,0.07*%D10*X5000000Y5000000D03*D11*G75*G03*"
      "X1000000Y2000000D02*G03X1000000Y2000000I3500000J0D01*X9000000Y1000000D01*M02*";
  auto layer = classify_gerber_layers(picture_bytes(kRing), "gtl");
  ASSERT_TRUE(layer);
  const BoardFrame frame{0, 0, 11.3, 9.7};
  auto coverage = rasterize_layer(layer->layer, frame, 173, 149);
  ASSERT_TRUE(coverage);
  // The last colour is the background itself: its coverage is not empty, yet painting it changes
  // no pixel, so drawn has to stay false there.
  struct Case {
    Rgb colour;
    std::uint8_t alpha;
  } cases[] = {{{0xC8, 0x83, 0x3C}, 255}, {{0x1C, 0x7A, 0x45}, 204}, {{0x1F, 0x21, 0x24}, 255}};
  for (const auto& c : cases) {
    Pixmap painted = *Pixmap::create(173, 149);
    painted.fill(kBackground, 255);
    composite_layer(*coverage, c.colour, c.alpha, painted);
    auto looked_up = composite_over_background(*coverage, kBackground, c.colour, c.alpha);
    ASSERT_TRUE(looked_up);
    bool drawn = false;
    std::size_t partial = 0;
    for (std::uint32_t y = 0; y < 149; ++y)
      for (std::uint32_t x = 0; x < 173; ++x) {
        const auto p = painted.pixel(x, y);
        // Packs the pixel as alpha, red, green, blue from the highest byte down, the layout of the
        // looked-up words.
        const std::uint32_t want = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        ASSERT_EQ(looked_up->words[y * 173 + x], want) << x << "," << y;
        // Compares with the opaque background word, so a pixel counts as drawn only if its colour
        // really changed.
        drawn = drawn || want != 0xFF1F2124u;
        const auto a = coverage->pixel(x, y)[3];
        partial += a != 0 && a != 255;
      }
    EXPECT_EQ(looked_up->drawn, drawn);
    EXPECT_GT(partial, 100u);  // the edges hold many coverage values
  }
  // A mask is needed: coverage comes as one.
  EXPECT_FALSE(composite_over_background(*Pixmap::create(4, 4), kBackground, {1, 2, 3}, 255));
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
