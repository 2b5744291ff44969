/*
 * Exercises the reading of the JPEG preview embedded in a scene document, and the host-side
 * functions that allocate and free SDK objects. The preview tests build small documents in a
 * temporary folder, run cineware_extract_preview on them and check both its result code and the
 * output file. The host tests call the allocators directly with numeric type ids, compare the type
 * name of what comes back, and hand each object to FreeAlien.
 */
#include "tw2/thumb_worker/cineware_preview.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/thumb_worker/cineware_sdk.hpp"

namespace tw2::thumb_worker {
namespace {

// A JPEG of `width` by `height` in a solid colour, encoded by stb.
std::string jpeg_bytes(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  std::string out;
  // stb may call the writer several times for one picture, so the callback appends each piece to
  // the string passed through ctx.
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, width, height, 3, rgb.data(), 90);
  return out;
}

// A document as far as the layer reads it: the signature, header bytes, the
// preview stream, then scene data.
std::string document(const std::string& preview) {
  // The explicit lengths keep the zero bytes: without the 8, the second literal would end at its
  // first byte. It also holds ff d8 ff, the three bytes a JPEG starts with, so a search that
  // settles on the first match ends up on header data instead of the picture.
  return std::string("QC4DC4D6BAS6", 12) + std::string("\x00\x00\x01\x2c\xff\xd8\xff\x00", 8) + preview +
         std::string(64, '\x7f');
}

TEST(CinewarePreview, WritesTheStoredPictureAsJpegWhateverTheSize) {
  tw2::testing::TempDir dir;
  testing::write_bytes(dir / "scene.c4d", document(jpeg_bytes(40, 30, 200, 30, 30)));
  // Any output name receives JPEG data.
  ASSERT_EQ(cineware_extract_preview((dir / "scene.c4d").c_str(), (dir / "small.png").c_str(), 64), 0);
  ASSERT_EQ(cineware_extract_preview((dir / "scene.c4d").c_str(), (dir / "large.jpg").c_str(), 1024), 0);
  std::string small = testing::read_bytes(dir / "small.png");
  EXPECT_EQ(small, testing::read_bytes(dir / "large.jpg"));
  ASSERT_GE(small.size(), 3u);
  EXPECT_EQ(small.substr(0, 3), "\xff\xd8\xff");
  testing::Picture p = testing::read_picture(dir / "large.jpg");
  ASSERT_EQ(p.width, 40);
  ASSERT_EQ(p.height, 30);
  // JPEG is lossy, so even a solid colour may come back a few levels off.
  EXPECT_NEAR(p.at(20, 15)[0], 200, 8);
  EXPECT_NEAR(p.at(20, 15)[1], 30, 8);
}

TEST(CinewarePreview, ResultCodes) {
  tw2::testing::TempDir dir;
  testing::write_bytes(dir / "plain.txt", "not a document at all");
  // The signature is right but the only ff d8 ff belongs to the header bytes, which must give 2
  // and not 0.
  testing::write_bytes(dir / "bare.c4d", document(""));
  // A preview cut short does not count as one.
  std::string jpeg = jpeg_bytes(16, 16, 0, 0, 255);
  testing::write_bytes(dir / "cut.c4d", std::string("QC4DC4D6", 8) + jpeg.substr(0, jpeg.size() / 2));
  // Cut inside the picture data itself, past all its tables: libjpeg only
  // warns and fills the missing rows.
  std::vector<std::uint8_t> noise;
  // Varied bytes compress badly and make the stream long: i = 1 gives 7919 >> 3 = 989, stored as
  // 221. The largest product, 27647 * 7919, still fits an int.
  for (int i = 0; i < 96 * 96 * 3; ++i) noise.push_back(static_cast<std::uint8_t>((i * 7919) >> 3));
  std::string busy;
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &busy, 96, 96, 3, noise.data(), 90);
  // Guards the cut below: three quarters of more than 4000 bytes is at least 3000, enough to end
  // behind the tables.
  ASSERT_GT(busy.size(), 4000u);
  testing::write_bytes(dir / "cut-late.c4d", document(busy.substr(0, busy.size() * 3 / 4)));
  testing::write_bytes(dir / "ok.c4d", document(jpeg));
  // The codes expected here: 1 when the source cannot be read or is no document, 2 when a document
  // holds no complete preview, 3 when the output cannot be written.
  struct Case {
    std::filesystem::path src, out;
    int result;
  };
  const Case cases[] = {
      {dir / "missing.c4d", dir / "a.jpg", 1},
      {dir / "plain.txt", dir / "b.jpg", 1},
      {dir.path(), dir / "c.jpg", 1},
      {dir / "bare.c4d", dir / "d.jpg", 2},
      {dir / "cut.c4d", dir / "e.jpg", 2},
      {dir / "cut-late.c4d", dir / "g.jpg", 2},
      {dir / "ok.c4d", dir / "no-such-folder" / "f.jpg", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cineware_extract_preview(c.src.c_str(), c.out.c_str(), 256), c.result) << c.src;
    // A failed extraction must not leave an empty or partial output file behind.
    EXPECT_FALSE(std::filesystem::exists(c.out)) << c.out;
  }
}

TEST(CinewareHost, ObjectDataByTypeId) {
  struct Case {
    cineware::Int32 id;
    const char* type;  // nullptr: unknown
  };
  // Gaps such as 5101, 5107 and 5175 sit right beside known ids, so the lookup has to match single
  // ids and not a range. Several known ids get plain NodeData.
  const Case cases[] = {
      {5100, "PolygonObjectData"}, {5102, "LightObjectData"}, {5103, "CameraObjectData"},
      {5108, "PointObjectData"}, {5126, "InstanceObjectData"}, {5104, "NodeData"}, {5106, "NodeData"},
      {5113, "NodeData"}, {5123, "NodeData"}, {5147, "NodeData"}, {5174, "NodeData"}, {1025766, "NodeData"},
      {1011146, "SkyShaderObjectData"}, {1019362, "JointObjectData"}, {1036557, "MoGraphFractureVoronoiObject"},
      {1039859, "VolumeBuilderData"}, {431000174, "LodObjectData"}, {5101, nullptr}, {5107, nullptr},
      {5150, nullptr}, {5175, nullptr}, {0, nullptr},
  };
  for (const auto& c : cases) {
    bool known = false;
    cineware::NodeData* data = AllocAlienObjectData(c.id, known, nullptr);
    EXPECT_EQ(known, c.type != nullptr) << c.id;
    if (c.type == nullptr) {
      EXPECT_EQ(data, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(data, nullptr) << c.id;
    EXPECT_STREQ(data->GetTypeName(), c.type) << c.id;
    // FreeAlien takes the pointer by reference and clears it, as the next check shows.
    cineware::FreeAlien(data);
    EXPECT_EQ(data, nullptr);
  }
}

TEST(CinewareHost, TagAndShaderDataListsAndWriter) {
  // 5100 is a valid object id but no tag id: each kind of data has its own list.
  const std::pair<cineware::Int32, const char*> tags[] = {
      {1001149, "GvExpressionData"}, {1007579, "HNWeightTagData"}, {1017874, "HairLightTagData"},
      {1019365, "WeightTagData"}, {1024237, "PoseMorphTagData"}, {5100, nullptr}};
  for (const auto& [id, type] : tags) {
    bool known = false;
    cineware::NodeData* data = AllocAlienTagData(id, known, nullptr);
    EXPECT_EQ(known, type != nullptr) << id;
    if (type != nullptr) {
      EXPECT_STREQ(data->GetTypeName(), type);
    }
    cineware::FreeAlien(data);
  }
  bool known = false;
  cineware::NodeData* shader = AllocAlienShaderData(1033825, known, nullptr);
  EXPECT_TRUE(known);
  EXPECT_STREQ(shader->GetTypeName(), "VariationShaderData");
  cineware::FreeAlien(shader);
  // known is still true from the call above, so the check after this one shows that the allocator
  // resets it for an unknown id.
  EXPECT_EQ(AllocAlienShaderData(1033826, known, nullptr), nullptr);
  EXPECT_FALSE(known);

  // Entry i of this array is matched with entry i of names, so both must keep the same order and
  // length.
  cineware::ListHead* lists[] = {AllocAlienRootMaterial(), AllocAlienRootObject(), AllocAlienRootLayer(),
                                 AllocAlienRootRenderData(), AllocC4DRootViewPanel(), AllocAlienLayer()};
  const char* names[] = {"RootMaterial", "RootObject", "RootLayer", "RootRenderData", "RootViewPanel", "LayerObject"};
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_NE(lists[i], nullptr);
    EXPECT_STREQ(lists[i]->GetTypeName(), names[i]);
    cineware::FreeAlien(lists[i]);
  }

  cineware::Int32 id = 0;
  cineware::String name;
  EXPECT_TRUE(GetWriterInfo(id, name));
  EXPECT_EQ(id, 1056206);
  EXPECT_EQ(name.utf8(), "Tarnwick");
  cineware::BaseDocument doc;
  EXPECT_TRUE(doc.CreateSceneToC4D(false));
}

TEST(CinewareHost, MemoryFunctions) {
  auto* cleared = static_cast<unsigned char*>(cineware::MemAlloc(64));
  ASSERT_NE(cleared, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(cleared[i], 0);
  // The block may move, so cleared must not be used after this call.
  void* block = cineware::MemRealloc(cleared, 4096);
  ASSERT_NE(block, nullptr);
  cineware::MemFree(block);
  EXPECT_EQ(block, nullptr);
  cineware::MemFree(block);  // null is fine
  void* raw = cineware::MemAllocNC(16);
  EXPECT_NE(raw, nullptr);
  cineware::MemFree(raw);
  // A negative size yields null rather than being taken as a huge unsigned length.
  EXPECT_EQ(cineware::MemAlloc(-1), nullptr);
}

}  // namespace
}  // namespace tw2::thumb_worker
