/*
 * Tests turning a .gltf and the files it names into one GLB. Each test writes a small model to a
 * temporary folder, runs repack_gltf, then reads the result back as JSON or through tinygltf to
 * see where buffers and images ended up. Buffers are merged into a single one, so view offsets
 * shift, and images become buffer views with a MIME type. The failure tests cover unsupported
 * content and references that leave the model's folder.
 */
#include "tw2/convert3d/gltf_repack.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <cstring>

#include "glb_check.hpp"

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Reads the JSON chunk's length at byte 12 and parses that many bytes from byte 20; trailing
// padding spaces do no harm. The read is not checked, so `p` must be a complete GLB, and callers
// first make sure that repacking succeeded.
Json glb_json(const fs::path& p) {
  auto bytes = read_whole_file(p);
  std::uint32_t j;
  std::memcpy(&j, bytes->data() + 12, 4);
  return Json::parse(bytes->begin() + 20, bytes->begin() + 20 + j);
}

TEST(GltfRepack, BuffersViewsAndImages) {
  TempDir dir;
  write_file(dir / "a.bin", std::string(10, 'a'));
  write_file(dir / "my file.bin", std::string(6, 'b'));
  write_file(dir / "100%.png", "PNGDATA");
  fs::create_directories(dir / "textures");
  write_file(dir / "textures/Wood.JPG", "JPG");
  write_file(dir / "a.webp", "W");
  // The cases sit close together: a file name with an escaped space, a buffer without byteLength,
  // a view on a buffer 5 that does not exist, an upper-case extension, and "100%.png", whose
  // percent sign starts no valid escape and is taken literally.
  write_file(dir / "scene.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"a.bin","byteLength":10},{"uri":"my%20file.bin"}],
    "bufferViews":[{"buffer":1,"byteOffset":4,"byteLength":2},{"buffer":5,"byteOffset":3,"byteLength":1}],
    "images":[{"uri":"textures/Wood.JPG"},{"uri":"a.webp"},{"uri":"data:image/png;base64,AQID"},{"uri":"data:image/gif;base64,AQ==AQID"},{"uri":"100%.png"}],
    "animations":[{"name":"Walk"},{"name":""},{}]})");
  auto names = repack_gltf(dir / "scene.gltf", dir / "out/scene.glb", nullptr);
  ASSERT_TRUE(names) << names.error().text();
  // Names come back in order. An empty name stays empty; only a missing one is filled in, counting
  // from 1, so the third becomes "Animation 3".
  EXPECT_EQ(*names, (std::vector<std::string>{"Walk", "", "Animation 3"}));
  Json j = glb_json(dir / "out/scene.glb");
  // The first file's 10 bytes are padded to 12, where the second starts; its view at offset 4
  // therefore moves to 16.
  EXPECT_EQ(j["bufferViews"][0]["byteOffset"], 16u);
  EXPECT_EQ(j["bufferViews"][0]["buffer"], 0u);
  // This view names no existing buffer, so there is no start to add and its offset stays 3.
  EXPECT_EQ(j["bufferViews"][1]["byteOffset"], 3u);
  EXPECT_EQ(j["images"][0]["mimeType"], "image/jpeg");
  EXPECT_EQ(j["images"][1]["mimeType"], "image/webp");
  EXPECT_EQ(j["images"][2]["mimeType"], "image/png");
  // The data URI says image/gif, but the output says image/png, so the declared type is not simply
  // copied.
  EXPECT_EQ(j["images"][3]["mimeType"], "image/png");
  EXPECT_FALSE(j["images"][0].contains("uri"));
  // Image views are appended after the document's own two, so images 0 to 4 get views 2 to 6 and
  // existing view indices stay valid.
  EXPECT_EQ(j["images"][0]["bufferView"], 2u);
  EXPECT_EQ(j["bufferViews"][5]["byteLength"], 4u);  // "AQ==" then "AQID": 1 + 3 bytes
  EXPECT_EQ(j["bufferViews"][6]["byteLength"], 7u);
}

TEST(GltfRepack, OneFileNamedManyTimesIsEmbeddedOnce) {
  TempDir dir;
  write_file(dir / "big.bin", std::string(4096, 'x'));
  write_file(dir / "pic.png", "PNGDATA");
  std::string buffers, images;
  // Alternates two spellings of one path, so files must be matched by what the path leads to and
  // not by the URI text.
  for (int i = 0; i < 200; ++i) {
    buffers += std::string(i ? "," : "") + (i % 2 ? R"({"uri":"./big.bin"})" : R"({"uri":"big.bin"})");
    images += std::string(i ? "," : "") + R"({"uri":"pic.png"})";
  }
  write_file(dir / "m.gltf", R"({"asset":{"version":"2.0"},"buffers":[)" + buffers +
                                 R"(],"bufferViews":[{"buffer":199,"byteOffset":8,"byteLength":4}],"images":[)" + images + "]}");
  ASSERT_TRUE(repack_gltf(dir / "m.gltf", dir / "m.glb", nullptr));
  Json j = glb_json(dir / "m.glb");
  // The picture's 7 bytes are padded to 8, giving 4104. A copy for each reference would take 200
  // times as much.
  EXPECT_EQ(j["buffers"][0]["byteLength"], 4096u + 8u);  // the file and the picture, each once
  EXPECT_EQ(j["bufferViews"][0]["byteOffset"], 8u);        // every buffer starts where the one copy does
  // One view comes from the input and one is shared by the 200 images.
  ASSERT_EQ(j["bufferViews"].size(), 2u);
  for (const auto& image : j["images"]) EXPECT_EQ(image["bufferView"], 1u);
}

// Version 2.1 shows that any 2.x is accepted. The file ends right after the JSON: 12 header bytes,
// 8 for the chunk header and j of text.
TEST(GltfRepack, EmptyDocumentHasNoBinChunk) {
  TempDir dir;
  write_file(dir / "e.gltf", R"({"asset":{"version":"2.1"}})");
  ASSERT_TRUE(repack_gltf(dir / "e.gltf", dir / "e.glb", nullptr));
  auto bytes = read_whole_file(dir / "e.glb");
  std::uint32_t total, j;
  std::memcpy(&total, bytes->data() + 8, 4);
  std::memcpy(&j, bytes->data() + 12, 4);
  EXPECT_EQ(total, j + 20);
  EXPECT_EQ(bytes->size(), total);
  EXPECT_FALSE(glb_json(dir / "e.glb").contains("buffers"));
  testing::load_glb((dir / "e.glb").string());
}

// The secret lies beside the model folder and is reached in three ways: by "..", by an absolute
// path and by a symbolic link inside the folder. The link's name looks harmless, so it is refused
// only if links are resolved before the folder is compared. An absent version leaves a gap in its
// message.
TEST(GltfRepack, Failures) {
  TempDir dir;
  fs::create_directories(dir / "model");
  write_file(dir / "secret.bin", "secret");
  fs::create_symlink(dir / "secret.bin", dir / "model/link.bin");
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"asset":{"version":"1.0"}})", "failed to load file: glTF asset version 1.0 is not supported (2.x required)"},
      {R"({"asset":{}})", "failed to load file: glTF asset version  is not supported (2.x required)"},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:application/octet-stream,abc"}]})",
       "failed to load file: unsupported non-base64 data URI"},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:x;base64,AB*C"}]})", "failed to load file: invalid base64 in data URI"},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"../secret.bin"}]})",
       "failed to load file: file reference outside the model folder: ../secret.bin"},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + (dir / "secret.bin").string() + R"("}]})",
       "failed to load file: file reference outside the model folder: " + (dir / "secret.bin").string()},
      {R"({"asset":{"version":"2.0"},"images":[{"uri":"link.bin"}]})",
       "failed to load file: file reference outside the model folder: link.bin"},
      {R"({"asset":{"version":"2.0"},"bufferViews":{"a":1}})", "failed to load file: glTF bufferViews is not an array"},
      {R"({"asset":{"version":"2.0"},"extras":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "failed to load file: glTF JSON parse: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    write_file(dir / "model/m.gltf", c.json);
    auto r = repack_gltf(dir / "model/m.gltf", dir / "m.glb", nullptr);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.text);
    // Callers that would hand the file on unconverted tell this refusal apart.
    EXPECT_EQ(r.error().kind == ConvertError::Kind::OutsideFolder,
              c.text.find("outside the model folder") != std::string::npos)
        << c.json;
  }
  write_file(dir / "model/bad.gltf", "\xEF\xBB\xBF{}");
  // Only the prefix is compared, since what follows is the parser's own wording. The byte order
  // mark before the braces is what makes this input fail.
  EXPECT_TRUE(repack_gltf(dir / "model/bad.gltf", dir / "m.glb", nullptr).error().text().starts_with("failed to load file: glTF JSON parse: "));
  // Nesting that real files may carry in their extras still passes through.
  write_file(dir / "model/deep.gltf", R"({"asset":{"version":"2.0"},"extras":)" + std::string(500, '[') + std::string(500, ']') + "}");
  // The 500 arrays sit inside the outer object, which makes 501 levels and stays below the limit
  // of 512.
  ASSERT_TRUE(repack_gltf(dir / "model/deep.gltf", dir / "deep.glb", nullptr));
  EXPECT_EQ(glb_json(dir / "deep.glb")["extras"].dump(), std::string(500, '[') + std::string(500, ']'));
  write_file(dir / "model/miss.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"none.bin"}]})");
  // The path stays inside the folder but the file is absent, so this is an Io error and not the
  // OutsideFolder refusal.
  EXPECT_EQ(repack_gltf(dir / "model/miss.gltf", dir / "m.glb", nullptr).error().kind, ConvertError::Kind::Io);
}

// The system's file calls end a name at a NUL byte, so "a.bin%00.png" would
// open a.bin: a reference that names no file must not embed another one.
TEST(GltfRepack, FileReferenceWithNulByteFails) {
  TempDir dir;
  write_file(dir / "a.bin", "ABCD");
  // One reference gets its NUL from percent-decoding, the other from the JSON escape; the raw
  // strings leave both for the code under test to decode.
  for (const char* ref : {R"("a.bin%00.png")", R"("a.bin\u0000.png")"}) {
    for (const char* member : {"buffers", "images"}) {
      write_file(dir / "m.gltf", std::string(R"({"asset":{"version":"2.0"},")") + member + R"(":[{"uri":)" + ref + "}]}");
      auto r = repack_gltf(dir / "m.gltf", dir / "m.glb", nullptr);
      ASSERT_FALSE(r) << member << " " << ref;
      EXPECT_EQ(r.error().kind, ConvertError::Kind::Io) << r.error().text();
    }
  }
  // The explicit length of 7 keeps the NUL and the x after it; built from the literal alone, the
  // string would stop at "a.bin" and name the real file.
  auto read = read_whole_file(dir / std::string("a.bin\0x", 7));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ConvertError::Kind::Io);
  EXPECT_FALSE(confined_path(dir.path(), std::string("a.bin\0x", 7)));
  // The same name without the NUL is accepted, so the refusal above is due to that byte alone.
  EXPECT_TRUE(confined_path(dir.path(), "a.bin"));
}

TEST(GltfRepack, TestModelsWithFilesAndDataUris) {
  TempDir dir;
  // The same model comes once with separate files and once with data URIs, and both must give one
  // mesh and one PNG image. The second run overwrites the first box.glb.
  for (const char* rel : {"glTF2/BoxTextured-glTF/BoxTextured.gltf", "glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf"}) {
    fs::path in = fs::path(TW2_ASSIMP_MODELS) / rel;
    ASSERT_TRUE(fs::exists(in)) << in << " missing: run scripts/bootstrap";
    ASSERT_TRUE(repack_gltf(in, dir / "box.glb", nullptr));
    auto model = testing::load_glb((dir / "box.glb").string());
    EXPECT_EQ(model.meshes.size(), 1u);
    EXPECT_EQ(model.images.size(), 1u);
    EXPECT_EQ(model.images[0].mimeType, "image/png");
  }
}

}  // namespace
}  // namespace tw2::convert3d
