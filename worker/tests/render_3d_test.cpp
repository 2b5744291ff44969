/*
 * Renders small models to image files and judges them by measurement instead of comparing them
 * with stored pictures. Each test writes or picks a model, renders it through the renderer shared
 * by the whole suite, reads the image back and looks at its silhouette, at single pixels or at its
 * mean difference from another render. Because the renderer outlives each test, anything a request
 * leaves behind in it would affect later ones; the environment and failure tests look for exactly
 * that.
 */
#include "tw2/thumb_worker/render_3d.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::thumb_worker {
namespace {

using testing::Picture;

// What a render shows: the pixels that differ from the background (taken at
// a corner), their share, centre and extent.
struct Silhouette {
  double coverage = 0;
  double centre_x = 0, centre_y = 0;
  // The minima start above any pixel position and the maxima below, so the first covered pixel
  // sets all four. An empty picture keeps these start values.
  int min_x = 1 << 30, max_x = -1, min_y = 1 << 30, max_y = -1;
};

// Compares red, green and blue with a tolerance of 10 levels each; alpha is ignored.
bool is_background(const std::uint8_t* px, const std::uint8_t* bg) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(px[c] - bg[c]) > 10) return false;
  return true;
}

Silhouette silhouette(const Picture& p) {
  Silhouette s;
  // Relies on the model leaving the top left corner free: a model covering it would itself be
  // taken for the background.
  const std::uint8_t* bg = p.at(0, 0);
  long covered = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (is_background(p.at(x, y), bg)) continue;
      ++covered;
      // Half a pixel is added to measure from pixel centres, so a shape that fills a width of 256
      // has its centre at exactly 128.
      s.centre_x += x + 0.5;
      s.centre_y += y + 0.5;
      s.min_x = std::min(s.min_x, x);
      s.max_x = std::max(s.max_x, x);
      s.min_y = std::min(s.min_y, y);
      s.max_y = std::max(s.max_y, y);
    }
  s.coverage = static_cast<double>(covered) / (static_cast<double>(p.width) * p.height);
  // With no covered pixel the division would be 0 / 0; the centre stays 0 instead.
  if (covered > 0) {
    s.centre_x /= static_cast<double>(covered);
    s.centre_y /= static_cast<double>(covered);
  }
  return s;
}

double mean_difference(const Picture& a, const Picture& b) {
  // Pictures of different size, or empty ones, give a huge value so that a check for closeness
  // fails instead of reading past the shorter one.
  if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(a.rgba[i] - b.rgba[i]);
  return sum / static_cast<double>(a.rgba.size());
}

class Render3d : public ::testing::Test {
 protected:
  // The renderer is created once for all tests of the suite. release() hands ownership to the raw
  // static pointer, and TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    auto made = VtkModelRenderer::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    renderer_ = made->release();
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }

  // Renders into the test's own folder and reads the result back. error() is evaluated only when
  // the check fails, as a successful result holds none.
  Picture render_ok(const std::filesystem::path& src, const std::string& name, int size, const std::string& hdri = "") {
    auto out = dir_ / name;
    auto result = renderer_->render(src.string(), out.string(), size, hdri);
    EXPECT_TRUE(result.has_value()) << src << ": " << result.error();
    return testing::read_picture(out);
  }

  static VtkModelRenderer* renderer_;
  // Unlike the renderer, the folder is new for each test, because a fresh fixture object is made
  // for each one.
  tw2::testing::TempDir dir_;
};

VtkModelRenderer* Render3d::renderer_ = nullptr;

TEST_F(Render3d, ARedCubeIsFramedInTheMiddleAndShowsRed) {
  const float red[3] = {0.9f, 0.05f, 0.05f};
  testing::write_glb(dir_ / "cube.glb", testing::cube_mesh(1.0f), red);
  Picture p = render_ok(dir_ / "cube.glb", "cube.png", 256);
  ASSERT_EQ(p.width, 256);
  ASSERT_EQ(p.height, 256);
  Silhouette s = silhouette(p);
  // Bounds-fitted and zoomed out a little: a third to a half of the square.
  EXPECT_GT(s.coverage, 0.25);
  EXPECT_LT(s.coverage, 0.55);
  EXPECT_NEAR(s.centre_x, 128, 10);
  EXPECT_NEAR(s.centre_y, 128, 10);
  // Together with the next check this keeps the cube clear of the left and right edges.
  EXPECT_GT(s.min_x, 8);
  EXPECT_LT(s.max_x, 248);
  // Turned 20 degrees each way: the front, a side and the top are lit and red.
  for (auto [x, y] : {std::pair{128, 140}, std::pair{112, 150}, std::pair{140, 100}}) {
    const std::uint8_t* px = p.at(x, y);
    EXPECT_GT(px[0], 60) << x << "," << y;
    EXPECT_GT(px[0], px[1] + 40) << x << "," << y;
    EXPECT_GT(px[0], px[2] + 40) << x << "," << y;
  }
  // Corners are background, the dark grey of the Part's default.
  const std::uint8_t* corner = p.at(2, 2);
  EXPECT_NEAR(corner[0], corner[1], 2);
  EXPECT_NEAR(corner[1], corner[2], 2);
  EXPECT_LT(corner[0], 90);
}

TEST_F(Render3d, ABlueSphereHasARoundCentredSilhouette) {
  const float blue[3] = {0.05f, 0.1f, 0.9f};
  testing::write_glb(dir_ / "sphere.glb", testing::sphere_mesh(0.5f, 48, 96), blue);
  Picture p = render_ok(dir_ / "sphere.glb", "sphere.png", 256);
  Silhouette s = silhouette(p);
  // A sphere of radius 0.5 fitted by its bounding box's sphere (radius
  // 0.866) in a 30-degree view, zoomed out by 0.9: about a fifth of the square.
  EXPECT_NEAR(s.coverage, 0.2, 0.04);
  // Both extents are inclusive, hence the + 1.
  int width = s.max_x - s.min_x + 1, height = s.max_y - s.min_y + 1;
  EXPECT_NEAR(width, height, 3);
  // A circle fills pi / 4, about 0.785, of its bounding box; a square would give 1. At a coverage
  // of 0.2 that is 13107 pixels in a box about 129 wide.
  EXPECT_NEAR(s.coverage * 256 * 256 / (width * height), 3.14159 / 4, 0.03);
  EXPECT_NEAR(s.centre_x, 128, 3);
  EXPECT_NEAR(s.centre_y, 128, 3);
  const std::uint8_t* centre = p.at(128, 128);
  EXPECT_GT(centre[2], 60);
  EXPECT_GT(centre[2], centre[0] + 40);
  EXPECT_GT(centre[2], centre[1] + 30);
}

TEST_F(Render3d, AnEnvironmentImageLightsOnlyItsOwnRequest) {
  const float grey[3] = {0.8f, 0.8f, 0.8f};
  testing::write_glb(dir_ / "sphere.glb", testing::sphere_mesh(0.5f, 32, 64), grey);
  testing::write_hdr(dir_ / "green.hdr");
  // The order matters: the plain render after the lit one shows that the environment does not stay
  // on in the shared renderer.
  Picture before = render_ok(dir_ / "sphere.glb", "before.png", 128);
  Picture lit = render_ok(dir_ / "sphere.glb", "lit.png", 128, (dir_ / "green.hdr").string());
  Picture after = render_ok(dir_ / "sphere.glb", "after.png", 128);
  EXPECT_GT(mean_difference(before, lit), 2.0);
  EXPECT_LT(mean_difference(before, after), 0.5);
  // The green sky tints the lit sphere.
  const std::uint8_t* px = lit.at(64, 64);
  EXPECT_GT(px[1], px[0] + 10);
  EXPECT_GT(px[1], px[2] + 10);
}

TEST_F(Render3d, OtherFormatsAreConvertedFirst) {
  for (const char* rel : {"FBX/box.fbx", "STL/Wuson.stl", "OBJ/spider.obj"}) {
    std::filesystem::path src = testing::assimp_models() / rel;
    ASSERT_TRUE(std::filesystem::exists(src)) << src << " (the assimp-testmodels package)";
    Picture p = render_ok(src, "converted.png", 128);
    // Asks only that something visible was drawn, as the shape and share differ from model to
    // model.
    EXPECT_GT(silhouette(p).coverage, 0.02) << rel;
  }
}

TEST_F(Render3d, FailuresAreTextsAndLeaveTheRendererUsable) {
  testing::write_bytes(dir_ / "fake.glb", "glTF but not really");
  testing::write_bytes(dir_ / "fake.stl", "solid nothing\nendsolid\n");
  const float red[3] = {1, 0, 0};
  testing::write_glb(dir_ / "cube.glb", testing::cube_mesh(1.0f), red);
  struct Case {
    std::filesystem::path src, out;
    // The reported text must start with this; an empty string accepts any text, so fake.stl only
    // has to fail.
    std::string error_start;
  };
  const Case cases[] = {
      {dir_ / "missing.glb", dir_ / "a.png", "cannot open file: " + (dir_ / "missing.glb").string()},
      {dir_ / "fake.glb", dir_ / "b.png", "failed to load file: " + (dir_ / "fake.glb").string()},
      {dir_ / "fake.stl", dir_ / "c.png", ""},
      {dir_ / "cube.glb", dir_ / "no-such-folder" / "d.png", "failed to write image: "},
  };
  for (const auto& c : cases) {
    auto result = renderer_->render(c.src.string(), c.out.string(), 64, "");
    ASSERT_FALSE(result.has_value()) << c.src;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_FALSE(std::filesystem::exists(c.out));
  }
  // The model is fine here, so the unreadable environment alone must fail the request rather than
  // being left out.
  auto bad_hdri = renderer_->render((dir_ / "cube.glb").string(), (dir_ / "e.png").string(), 64,
                                    (dir_ / "missing.hdr").string());
  ASSERT_FALSE(bad_hdri.has_value());
  EXPECT_EQ(bad_hdri.error(), "cannot read HDRI file: " + (dir_ / "missing.hdr").string());
  // After five failed requests the same renderer must still draw a good model.
  Picture p = render_ok(dir_ / "cube.glb", "f.png", 64);
  EXPECT_GT(silhouette(p).coverage, 0.2);
}

}  // namespace
}  // namespace tw2::thumb_worker
