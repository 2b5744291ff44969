/*
 * Draws Spine skeletons built in a temporary folder and checks the pixels, or the exact error
 * text, that come out. Most tests go through renderSpineToPng, which needs a skeleton, its atlas
 * and the page images and fails with a text if one of them is unusable. The tests near the end
 * call rasterise_skeleton, parse_spine_atlas and pose_spine_skeleton on their own, with extreme or
 * damaged values. Expected pixel positions follow from the framing: the drawing is centred and its
 * larger side covers 1/1.12 of the picture.
 */
#include "tw2/thumb_worker/spine_render.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "test_support.hpp"
#include "tw2/testing/special_entries.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::thumb_worker {
namespace {

using testing::Picture;
using testing::read_picture;
using testing::write_spine;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// For renders that must succeed: a failure is reported with the renderer's own text before the
// picture is read.
Picture render(const testing::SpineFixture& f, const std::filesystem::path& out, int size) {
  std::string error;
  EXPECT_TRUE(renderSpineToPng(f.skeleton.string(), out.string(), size, error)) << error;
  return read_picture(out);
}

// For renders that must fail: returns the text so that the caller can compare it in full.
std::string render_error(const std::filesystem::path& skeleton, const std::filesystem::path& out, int size = 64) {
  std::string error;
  EXPECT_FALSE(renderSpineToPng(skeleton.string(), out.string(), size, error));
  return error;
}

// Compares all four channels in the order red, green, blue, alpha, allowing one level for
// rounding.
void expect_pixel(const Picture& p, int x, int y, std::array<int, 4> rgba) {
  const std::uint8_t* px = p.at(x, y);
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[c], rgba[static_cast<std::size_t>(c)], 1) << "channel " << c << " at " << x << "," << y;
}

TEST(SpineRender, ATintedSlotOnAWhiteTextureComesOutInItsTint) {
  tw2::testing::TempDir dir;
  auto f = write_spine(dir.path(), "hero", testing::one_region_skeleton("FF0000FF"));
  Picture p = render(f, dir / "out.png", 64);
  ASSERT_EQ(p.width, 64);
  ASSERT_EQ(p.height, 64);
  expect_pixel(p, 32, 32, {255, 0, 0, 255});
  // The bounds' larger side covers 1/1.12 of the picture: a margin stays empty.
  expect_pixel(p, 0, 0, {0, 0, 0, 0});
  // At size 64 the square is 64 / 1.12 = 57.1 pixels wide and reaches from about 3.4 to 60.6, so
  // column 63 is empty while column 4 is already full.
  expect_pixel(p, 63, 32, {0, 0, 0, 0});
  expect_pixel(p, 4, 32, {255, 0, 0, 255});
}

TEST(SpineRender, AdditiveOverOpaqueDividesColourBySummedAlpha) {
  tw2::testing::TempDir dir;
  Json skeleton = testing::one_region_skeleton("0000FFFF");
  // The second slot has the size and place of the first and, being later in the list, is added on
  // top of it.
  skeleton["slots"].push_back({{"name", "glow"}, {"bone", "root"}, {"attachment", "white"}, {"color", "FF0000FF"},
                               {"blend", "additive"}});
  skeleton["skins"][0]["attachments"]["glow"] = {{"white", {{"width", 100}, {"height", 100}}}};
  auto f = write_spine(dir.path(), "glow", skeleton);
  Picture p = render(f, dir / "out.png", 32);
  // Red 255 and blue 255 are summed along with two full alphas, so each colour is divided by 2 and
  // ends near 127, while the stored alpha stops at 255.
  expect_pixel(p, 16, 16, {127, 0, 127, 255});
}

TEST(SpineRender, MeshesWeightedOrNotDrawLikeTheRegionTheyCopy) {
  tw2::testing::TempDir dir;
  auto region = write_spine(dir.path(), "region", testing::one_region_skeleton("FFFFFFFF"));
  Picture expected = render(region, dir / "region.png", 48);
  // The corners follow the order of the vertices below: the lower left one at -50, -50 has v = 1,
  // so v grows downwards on the page.
  const Json uvs = {0, 1, 1, 1, 1, 0, 0, 0};
  const Json triangles = {0, 1, 2, 2, 3, 0};
  const Json plain = {-50, -50, 50, -50, 50, 50, -50, 50};
  // Each vertex is a bone count, then bone index, x, y and weight for each bone: 1, 0, -50, -50, 1
  // is the corner -50, -50 bound fully to bone 0. That makes 20 numbers against 8 uv values, where
  // the plain list has 8 as well.
  const Json weighted = {1, 0, -50, -50, 1, 1, 0, 50, -50, 1, 1, 0, 50, 50, 1, 1, 0, -50, 50, 1};
  int n = 0;
  for (const Json& vertices : {plain, weighted}) {
    Json skeleton = testing::one_region_skeleton("FFFFFFFF");
    skeleton["skins"][0]["attachments"]["body"]["white"] = {
        {"type", "mesh"}, {"uvs", uvs}, {"triangles", triangles}, {"vertices", vertices}, {"hull", 4}};
    auto f = write_spine(dir.path(), "mesh" + std::to_string(n), skeleton);
    Picture p = render(f, dir / ("mesh" + std::to_string(n++) + ".png"), 48);
    // Must stop the test on a mismatch, since the loops below index both pictures with one
    // counter.
    ASSERT_EQ(p.rgba.size(), expected.rgba.size());
    int differing = 0;
    // Interpolation weights sum to 1 only up to rounding: one level apart is equal.
    for (std::size_t i = 0; i < p.rgba.size(); ++i) differing += std::abs(p.rgba[i] - expected.rgba[i]) > 1;
    // Runs only when the check fails and names the first differing value. Index 200 is pixel 50,
    // which is column 2 of row 1 in a picture 48 wide.
    EXPECT_EQ(differing, 0) << vertices.dump() << " first at " << [&] {
      for (std::size_t i = 0; i < p.rgba.size(); ++i)
        if (std::abs(p.rgba[i] - expected.rgba[i]) > 1) return std::to_string(i / 4 % 48) + "," + std::to_string(i / 4 / 48) + ": " + std::to_string(p.rgba[i]) + " vs " + std::to_string(expected.rgba[i]);
      return std::string();
    }();
  }
}

TEST(SpineRender, FirstFrameOfTheFirstAnimationInFileOrder) {
  tw2::testing::TempDir dir;
  // The ordered type keeps keys as inserted, so zeta stays ahead of alpha. Sorted keys would put
  // alpha first and turn the expected blue into green.
  OrderedJson skeleton = OrderedJson::parse(testing::one_region_skeleton("FFFFFFFF").dump());
  skeleton["animations"] = OrderedJson::object();
  skeleton["animations"]["zeta"] = {{"slots", {{"body", {{"rgba", {{{"time", 0}, {"color", "0000FFFF"}}}}}}}}};
  skeleton["animations"]["alpha"] = {{"slots", {{"body", {{"rgba", {{{"time", 0}, {"color", "00FF00FF"}}}}}}}}};
  auto f = write_spine(dir.path(), "anim", Json::parse(skeleton.dump()));
  // Json sorts keys; write the ordered text instead.
  testing::write_bytes(f.skeleton, skeleton.dump());
  Picture p = render(f, dir / "out.png", 32);
  expect_pixel(p, 16, 16, {0, 0, 255, 255});
}

TEST(SpineRender, SkinWithMostAttachmentsBesidesDefaultWinsEarlierOnTies) {
  tw2::testing::TempDir dir;
  // Builds a skin whose body has the given colour, plus extra attachments that add to its count.
  auto skin = [](const std::string& name, const std::string& color, int extra) {
    Json attachments = {{"body", {{"white", {{"width", 100}, {"height", 100}, {"color", color}}}}}};
    for (int i = 0; i < extra; ++i) attachments["spare"]["extra" + std::to_string(i)] = {{"path", "white"}, {"width", 10}, {"height", 10}};
    return Json{{"name", name}, {"attachments", attachments}};
  };
  struct Case {
    Json skins;
    std::array<int, 4> centre;
  };
  // In the first case a and b hold three attachments each and the earlier a wins. In the second,
  // default has six but is passed over, and b with three beats a with two. Default is used only
  // when there is no other skin.
  const Case cases[] = {
      {Json::array({skin("default", "FFFFFFFF", 0), skin("a", "00FF00FF", 2), skin("b", "0000FFFF", 2)}), {0, 255, 0, 255}},
      {Json::array({skin("default", "FFFFFFFF", 5), skin("a", "00FF00FF", 1), skin("b", "0000FFFF", 2)}), {0, 0, 255, 255}},
      {Json::array({skin("default", "FF0000FF", 0)}), {255, 0, 0, 255}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json skeleton = testing::one_region_skeleton("FFFFFFFF");
    // The slot names no attachment, so the extras raise a skin's count without being drawn over
    // the body.
    skeleton["slots"].push_back({{"name", "spare"}, {"bone", "root"}});
    skeleton["skins"] = c.skins;
    auto f = write_spine(dir.path(), "skins" + std::to_string(n), skeleton);
    Picture p = render(f, dir / ("skins" + std::to_string(n++) + ".png"), 32);
    expect_pixel(p, 16, 16, c.centre);
  }
}

TEST(SpineRender, UpInTheSkeletonIsUpInThePictureAndBonesTurnTheirChildren) {
  tw2::testing::TempDir dir;
  // A red bar on a child bone turned a quarter left, 60 units along it (that
  // is, above the root), and a blue bar 60 units below the root.
  Json skeleton = Json::parse(R"({
    "bones": [{"name": "root"}, {"name": "arm", "parent": "root", "rotation": 90}],
    "slots": [{"name": "top", "bone": "arm", "attachment": "white", "color": "FF0000FF"},
              {"name": "bottom", "bone": "root", "attachment": "white", "color": "0000FFFF"}],
    "skins": [{"name": "default", "attachments": {
      "top": {"white": {"x": 60, "rotation": -90, "width": 100, "height": 40}},
      "bottom": {"white": {"y": -60, "width": 100, "height": 40}}}}]})");
  auto f = write_spine(dir.path(), "bars", skeleton);
  // The bars span 160 units in height, so a unit is 64 / (160 * 1.12) = 0.36 pixels. The red bar,
  // 40 to 80 units up, covers rows 3.4 to 17.7, the blue one rows 46.3 to 60.6, and the gap
  // between them holds the centre.
  Picture p = render(f, dir / "out.png", 64);
  expect_pixel(p, 32, 12, {255, 0, 0, 255});
  expect_pixel(p, 32, 52, {0, 0, 255, 255});
  expect_pixel(p, 32, 32, {0, 0, 0, 0});
}

TEST(SpineRender, AClippingPolygonClipsTheSlotsUpToItsEndSlot) {
  tw2::testing::TempDir dir;
  // An L-shaped (concave) clip without the upper right quadrant clips the red
  // square; the small blue square after the end slot is drawn whole.
  Json skeleton = Json::parse(R"({
    "bones": [{"name": "root"}],
    "slots": [{"name": "clip", "bone": "root", "attachment": "clip"},
              {"name": "body", "bone": "root", "attachment": "white", "color": "FF0000FF"},
              {"name": "after", "bone": "root", "attachment": "white", "color": "0000FFFF"}],
    "skins": [{"name": "default", "attachments": {
      "clip": {"clip": {"type": "clipping", "end": "body", "vertexCount": 6,
                        "vertices": [-60, -60, 60, -60, 60, 0, 0, 0, 0, 60, -60, 60]}},
      "body": {"white": {"width": 100, "height": 100}},
      "after": {"white": {"x": 25, "y": 25, "width": 20, "height": 20}}}}]})");
  auto f = write_spine(dir.path(), "clipped", skeleton);
  // A unit is 64 / 112 = 0.57 pixels here. Pixel 56, 8 lies near 43, 41 in skeleton units, inside
  // the removed quadrant but outside the blue square, which spans 15 to 35 both ways; pixel 46, 18
  // lies near 25, 24, inside it.
  Picture p = render(f, dir / "out.png", 64);
  expect_pixel(p, 16, 16, {255, 0, 0, 255});
  expect_pixel(p, 16, 48, {255, 0, 0, 255});
  expect_pixel(p, 48, 48, {255, 0, 0, 255});
  expect_pixel(p, 56, 8, {0, 0, 0, 0});
  expect_pixel(p, 46, 18, {0, 0, 255, 255});
  // Clipped area: three quarters of the red square plus the blue one.
  double alpha = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) alpha += p.at(x, y)[3] / 255.0;
  // The side is 57.1 pixels and the full square 3265, of which 0.79 is about 2580. The tolerance
  // of four sides, 229 pixels, allows an error of one pixel along the outline.
  const double side = 64 / 1.12;
  EXPECT_NEAR(alpha, side * side * 0.75 + side * side * 0.04, side * 4);
}

TEST(SpineRender, SizeNotDividingTheCanvasLeavesItsLastPixelsUnused) {
  tw2::testing::TempDir dir;
  auto f = write_spine(dir.path(), "hero", testing::one_region_skeleton("FFFFFFFF"));
  Picture p = render(f, dir / "out.png", 100);
  // The canvas of 1024 is centred at 512; its first 1000 pixels make the
  // picture, so the skeleton's centre falls at 51.2 output pixels.
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      // Weighting by alpha lets half covered edge pixels count by their share, which makes the
      // centre exact enough for a tolerance of 0.1.
      double a = p.at(x, y)[3];
      sum += a;
      sx += a * (x + 0.5);
      sy += a * (y + 0.5);
    }
  ASSERT_GT(sum, 0);
  // 1024 / 100 is cut to 10 canvas pixels for each output pixel, so the centre at 512 lands on
  // 51.2 instead of 50.
  EXPECT_NEAR(sx / sum, 51.2, 0.1);
  EXPECT_NEAR(sy / sum, 51.2, 0.1);
}

TEST(SpineRender, Failures) {
  tw2::testing::TempDir dir;
  // The region is 0 wide, so there is no area to fit into the picture.
  auto empty = write_spine(dir.path(), "empty", testing::one_region_skeleton("FFFFFFFF", 0, 100));
  EXPECT_EQ(render_error(empty.skeleton, dir / "a.png"), "empty skeleton bounds");

  Json unknown = testing::one_region_skeleton("FFFFFFFF");
  // The path takes precedence over the attachment's name, so the atlas is searched for "missing"
  // and not for "white".
  unknown["skins"][0]["attachments"]["body"]["white"]["path"] = "missing";
  auto missing_region = write_spine(dir.path(), "region", unknown);
  EXPECT_EQ(render_error(missing_region.skeleton, dir / "b.png"), "skeleton load failed: region not found in atlas: missing");

  // The length is given because the third byte is zero and would otherwise end the string.
  testing::write_bytes(dir / "binary.skel", std::string("\x12\x34\x00\x01skeleton", 12));
  EXPECT_EQ(render_error(dir / "binary.skel", dir / "c.png"),
            "skeleton load failed: only Spine's JSON skeleton format is read");

  // Everything up to the writing of the file succeeds here, so the error can only come from the
  // output path.
  auto ok = write_spine(dir.path(), "ok", testing::one_region_skeleton("FFFFFFFF"));
  EXPECT_EQ(render_error(ok.skeleton, dir / "no-such-folder" / "d.png"),
            "png write failed: " + (dir / "no-such-folder" / "d.png").string());
}

// A PNG of one grey level, one bit a pixel: a few hundred kilobytes that
// expand to width x height x 4 bytes as RGBA.
std::string one_bit_png(std::uint32_t width, std::uint32_t height) {
  // PNG stores its numbers with the highest byte first: 12000 is written as 00 00 2e e0.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
  };
  // The length counts the data alone, while the checksum covers the type and the data; a mistake
  // in either makes the file damaged instead of just large.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  // Bit depth 1 and then four zeros: greyscale, and the standard compression, filter and interlace
  // settings. The length of 5 keeps those zeros in the string.
  header += std::string("\x01\x00\x00\x00\x00", 5);
  // Each row is one filter byte plus its bits rounded up to whole bytes: 12000 pixels take 1 +
  // 1500 bytes, and 12000 such rows about 18 million, all zero and so easily compressed.
  const std::vector<Bytef> rows(static_cast<std::size_t>((width + 7) / 8 + 1) * height, 0);
  // compressBound gives room for the worst case. compress2 then lowers packed_size to the real
  // length, and only that many bytes go into the IDAT chunk.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::vector<Bytef> packed(packed_size);
  EXPECT_EQ(compress2(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  chunk(png, "IEND", "");
  return png;
}

// The largest resident size this process reached, in bytes.
std::uint64_t peak_resident() {
  // The kernel gives this value in kB, hence the 1024. The result is 0 when the file or the line
  // is not there.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A page whose picture would take gigabytes fails the render without being
// decoded; the render runs in a child so that its peak memory is its own.
TEST(SpineRender, PageTooLargeToDecodeFailsWithoutExpandingIt) {
  tw2::testing::TempDir dir;
  auto f = write_spine(dir.path(), "hero", testing::one_region_skeleton("FFFFFFFF"));
  // Takes the place of the page the atlas names. Decoded to RGBA it would need 12000 * 12000 * 4 =
  // 576 million bytes, far beyond the growth of 128 MiB allowed below.
  testing::write_bytes(dir / "white.png", one_bit_png(12000, 12000));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to end in _exit: returning would let it run the rest of the test program a
  // second time. Its checks are packed into the exit code, because a failed EXPECT in the child
  // would not be counted by the parent.
  if (child == 0) {
    // The peak never falls, so only its growth during the render says anything about this picture.
    const std::uint64_t before = peak_resident();
    std::string error;
    const bool drawn = renderSpineToPng(f.skeleton.string(), (dir / "out.png").string(), 64, error);
    const bool small = peak_resident() - before < (128ull << 20);
    ::_exit(!drawn && error == "atlas/texture load failed: " + f.atlas.string() && small ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A page within the limit still draws.
  testing::write_solid_png(dir / "white.png", 8, 8, 0xFFFFFFFFu);
  expect_pixel(render(f, dir / "b.png", 32), 16, 16, {255, 255, 255, 255});
}

TEST(SpineRender, AtlasIsFoundBesideTheSkeletonOrElseInItsFolder) {
  tw2::testing::TempDir dir;
  std::filesystem::create_directories(dir / "lone");
  // With no atlas in the folder at all, the error names the one expected beside the skeleton.
  auto lone = write_spine(dir / "lone", "hero", testing::one_region_skeleton("FFFFFFFF"), /*with_atlas=*/false);
  EXPECT_EQ(render_error(lone.skeleton, dir / "a.png"), "atlas/texture load failed: " + (dir / "lone" / "hero.atlas").string());
  // Its name does not match the skeleton's, so it can only be found by the search through the
  // folder.
  testing::write_bytes(dir / "lone" / "other.atlas", testing::spine_atlas_text("white.png"));
  Picture p = render(lone, dir / "b.png", 32);
  expect_pixel(p, 16, 16, {255, 255, 255, 255});
  // A page image that cannot be decoded.
  testing::write_bytes(dir / "lone" / "hero.atlas", testing::spine_atlas_text("broken.png"));
  // other.atlas is still there and would work, but the matching hero.atlas comes first, and its
  // failure is final.
  testing::write_bytes(dir / "lone" / "broken.png", "not a png");
  EXPECT_EQ(render_error(lone.skeleton, dir / "c.png"), "atlas/texture load failed: " + (dir / "lone" / "hero.atlas").string());
}

// A skeleton, its atlas or a page image can be a pipe, socket or device in a
// project folder: the render fails at once naming what it could not read, and
// never waits on a pipe nobody writes.
TEST(SpineRender, AnEntryThatIsNotARegularFileFailsTheRenderWithoutWaiting) {
  // Each of the three inputs is replaced in turn by each kind of entry. A render that opened a
  // pipe in the plain blocking way would hang the test here.
  for (const std::string_view replaced : {"skeleton", "atlas", "page"}) {
    for (const auto kind : tw2::testing::kSpecialEntries) {
      SCOPED_TRACE(std::string(replaced) + " as a " + std::string(tw2::testing::special_entry_name(kind)));
      tw2::testing::TempDir dir;
      auto f = write_spine(dir.path(), "hero", testing::one_region_skeleton("FFFFFFFF"));
      const auto target = replaced == "skeleton" ? f.skeleton : replaced == "atlas" ? f.atlas : dir / "white.png";
      // The regular file has to go first, so that the special entry can be made under the same
      // name.
      std::filesystem::remove(target);
      tw2::testing::make_special_entry(target, kind);
      // A fatal failure inside the helper returns only from the helper, so the test has to stop by
      // itself.
      if (HasFatalFailure()) return;
      // A bad page is reported under the atlas's path, as a bad atlas is; only the skeleton has a
      // text of its own.
      const std::string want = replaced == "skeleton" ? "skeleton load failed: cannot read " + f.skeleton.string()
                                                      : "atlas/texture load failed: " + f.atlas.string();
      EXPECT_EQ(render_error(f.skeleton, dir / "out.png"), want);
      EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    }
  }
}

TEST(SpineRender, AnAtlasNameTheFileSystemRefusesIsAFailureNotAnotherAtlas) {
  tw2::testing::TempDir dir;
  // The skeleton's name is the longest a folder entry may have, so the same
  // name with ".atlas" is one byte too long.
  auto f = write_spine(dir.path(), std::string(250, 'x'), testing::one_region_skeleton("FFFFFFFF"), /*with_atlas=*/false);
  // A usable atlas for the folder search to find, if the refused name were treated like one that
  // merely does not exist.
  testing::write_bytes(dir / "other.atlas", testing::spine_atlas_text("white.png"));
  std::string error;
  // 250 characters and ".atlas" make 256, over the usual limit of 255. The failure arrives as an
  // exception and not as a false result with an error text, so callers have to be ready for both.
  EXPECT_THROW(renderSpineToPng(f.skeleton.string(), (dir / "out.png").string(), 32, error),
               std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

TEST(SpineRender, PageImagesAreLookedForInTheAtlasFolderEvenUnderAnAbsoluteName) {
  tw2::testing::TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere");
  // The page exists and is valid at its absolute place, so the failure below shows that this place
  // is not used.
  testing::write_solid_png(dir / "elsewhere" / "page.png", 8, 8, 0xFFFFFFFFu);
  std::filesystem::create_directories(dir / "sub");
  auto f = write_spine(dir / "sub", "hero", testing::one_region_skeleton("FFFFFFFF"), /*with_atlas=*/false);
  testing::write_bytes(f.atlas, testing::spine_atlas_text((dir / "elsewhere" / "page.png").string()));
  EXPECT_EQ(render_error(f.skeleton, dir / "a.png"), "atlas/texture load failed: " + f.atlas.string());
  // The same name below the atlas folder is the page.
  std::filesystem::create_directories(dir / "sub" / (dir / "elsewhere").relative_path());
  // relative_path drops the leading root, which puts the whole absolute path below sub. Joined
  // without it, an absolute right-hand side would replace the left one.
  std::filesystem::copy_file(dir / "elsewhere" / "page.png", dir / "sub" / (dir / "elsewhere" / "page.png").relative_path());
  Picture p = render(f, dir / "b.png", 32);
  expect_pixel(p, 16, 16, {255, 255, 255, 255});
}

TEST(SpineRasteriser, TrianglesFarOffTheCanvasAreCutNotOverflowed) {
  PageTexture white{2, 2, std::vector<std::uint8_t>(16, 255)};
  RenderCommand far;
  // Areas that overflow to infinity are skipped; a finite one whose corners
  // lie billions of pixels away is drawn where it meets the canvas.
  far.positions = {1e30f, 1e30f, -1e30f, 5, 3, -1e30f, 0, 0, 3e9f, 0, 0, 3e9f};
  // The texture coordinates are extreme as well, but each texel is white, so the colour drawn
  // depends only on the vertex colours.
  far.uvs = {0, 0, 1, 0, 1, 1, 1e30f, -1e30f, 5e29f, 1e30f, -1e30f, 0};
  far.colors.assign(6, 0xFF00FF00u);
  far.indices = {0, 1, 2, 3, 4, 5};
  far.texture = &white;
  RenderCommand near = far;
  // A plain square of two triangles over the bounds, passed after the huge ones and so drawn on
  // top of them.
  near.positions = {0, 0, 10, 0, 10, 10, 0, 10};
  near.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
  near.colors.assign(4, 0xFFFF0000u);
  near.indices = {0, 1, 2, 2, 3, 0};
  // The 10 units of the bounds span 16 / 1.12 = 14.3 pixels, so the square ends near 15.1 and the
  // last pixel is left mostly to the green triangle.
  std::vector<std::uint8_t> out = rasterise_skeleton({far, near}, SkeletonBounds{0, 0, 10, 10}, 16);
  ASSERT_EQ(out.size(), 16u * 16 * 4);
  // Four bytes a pixel, row after row; c = 0 is red and 3 is alpha.
  auto px = [&](int x, int y, int c) { return out[(static_cast<std::size_t>(y) * 16 + x) * 4 + c]; };
  EXPECT_EQ(px(8, 8, 0), 255);  // the red square on top
  EXPECT_EQ(px(8, 8, 3), 255);
  EXPECT_GT(px(15, 15, 1), 100);  // the huge green triangle beyond it
}

TEST(SpineRasteriser, PageCoordinatesThatOverflowSampleTheEdgeTexel) {
  PageTexture white{4, 4, std::vector<std::uint8_t>(64, 255)};
  RenderCommand cmd;
  cmd.positions = {0, 0, 10, 0, 10, 10, 0, 10};
  cmd.colors.assign(4, 0xFF00FF00u);
  cmd.indices = {0, 1, 2, 2, 3, 0};
  cmd.texture = &white;
  // Finite in the file, infinite once scaled by the page size.
  for (float big : {3e38f, -3e38f}) {
    // 3e38 is below the float limit of about 3.4e38, but times the page size of 4 it becomes
    // infinite. All corners share the value, so no part of the square has usable coordinates.
    cmd.uvs = {big, big, big, big, big, big, big, big};
    std::vector<std::uint8_t> out = rasterise_skeleton({cmd}, SkeletonBounds{0, 0, 10, 10}, 16);
    const std::uint8_t* px = &out[(8 * 16 + 8) * 4];
    EXPECT_EQ(px[1], 255) << big;
    EXPECT_EQ(px[3], 255) << big;
  }
}

TEST(SpineAtlas, ReadsBothLayoutsAndRefusesDamagedValues) {
  auto old = parse_spine_atlas(
      "\npage.png\nsize: 64,32\nformat: RGBA8888\nfilter: Linear,Linear\nrepeat: none\n"
      "arm\n  rotate: true\n  xy: 2, 4\n  size: 10, 20\n  orig: 12, 22\n  offset: 1, 1\n  index: -1\n");
  ASSERT_TRUE(old.has_value()) << old.error();
  ASSERT_EQ(old->pages.size(), 1u);
  const AtlasRegion* arm = old->find("arm");
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->degrees, 90);
  EXPECT_EQ(arm->original_width, 12);
  EXPECT_FLOAT_EQ(arm->u, 2.0f / 64);
  EXPECT_FLOAT_EQ(arm->u2, 22.0f / 64);  // rotated: 20 wide on the page
  // From xy 2, 4 and size 10, 20 the turned region is 20 wide and 10 high on the page: it ends at
  // 2 + 20 = 22 across and 4 + 10 = 14 down.
  EXPECT_FLOAT_EQ(arm->v2, 14.0f / 32);

  // In this layout bounds holds position and size together, and offsets ends with the original
  // size, here 10 by 18. The blank line closes the first page, so b.png starts a second one and is
  // not read as a region.
  auto modern = parse_spine_atlas("a.png\n\tsize: 16, 16\nleg\n\tbounds: 0, 0, 8, 16\n\toffsets: 1, 2, 10, 18\n\nb.png\nhead\n\tbounds: 1, 1, 2, 2\n");
  ASSERT_TRUE(modern.has_value()) << modern.error();
  ASSERT_EQ(modern->pages.size(), 2u);
  EXPECT_EQ(modern->find("head")->page, 1u);
  EXPECT_EQ(modern->find("leg")->original_height, 18);

  // One fault each: a size with a single number, a bound that is no number and a rotation of 45
  // degrees.
  for (const char* bad : {"p.png\nsize: 8\n", "p.png\nr\n bounds: 1, 2, x, 4\n", "p.png\nr\n rotate: 45\n"}) {
    EXPECT_FALSE(parse_spine_atlas(bad).has_value()) << bad;
  }
}

TEST(SpineSkeleton, DamagedSkeletonsAreRefused) {
  SpineAtlas atlas = *parse_spine_atlas(testing::spine_atlas_text("white.png"));
  // After broken JSON and a wrong top-level type come references to things that do not exist: a
  // parent bone, a slot's bone, vertex 7 of a mesh with two, bone 9 of a skeleton with one, and
  // slot q. The last clip claims three vertices but lists four numbers where six are needed.
  const char* bad[] = {
      "{",
      "[]",
      R"({"bones":[{"name":"a","parent":"nope"}]})",
      R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"b"}]})",
      R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"s":{"white":{"type":"mesh","uvs":[0,0,1,1],"triangles":[0,1,7],"vertices":[0,0,1,1]}}}}]})",
      R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"s":{"white":{"type":"mesh","uvs":[0,0,1,1],"triangles":[0,1,1],"vertices":[1,9,0,0,1,1,0,0,0,1]}}}}]})",
      R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"q":{}}}]})",
      R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"s":{"c":{"type":"clipping","vertexCount":3,"vertices":[0,0,1,1]}}}}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(pose_spine_skeleton(text, atlas).has_value()) << text;
}

TEST(SpineSkeleton, WeightedBoneCountsTooLargeForTheirRecordsAreRefused) {
  SpineAtlas atlas = *parse_spine_atlas(testing::spine_atlas_text("white.png"));
  // Four values follow each bone count: 2^62 and 3·2^62 bones would wrap
  // that length to 0 and send the reader past the end of the list.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"s":{"white":{"type":"mesh","uvs":[0,0,1,0,1,1],"triangles":[0,1,2],"vertices":[4611686018427387904,0,0,0,1]}}}}]})",
       "attachment white: bad weighted vertices"},
      {R"({"bones":[{"name":"a"}],"slots":[{"name":"s","bone":"a"}],"skins":[{"name":"default","attachments":{"s":{"c":{"type":"clipping","vertexCount":1,"vertices":[13835058055282163712,0,0,0,1,0]}}}}]})",
       "attachment c: bad weighted vertices"},
  };
  // Comparing the exact text shows that the bone count itself was refused and not some later part
  // of the attachment. The second count is above 2^63, so it fits only an unsigned 64-bit number,
  // while the first fits a signed one too.
  for (const auto& [text, error] : cases) {
    auto posed = pose_spine_skeleton(text, atlas);
    ASSERT_FALSE(posed.has_value()) << text;
    EXPECT_EQ(posed.error(), error) << text;
  }
}

}  // namespace
}  // namespace tw2::thumb_worker
