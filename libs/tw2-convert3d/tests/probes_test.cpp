#include "tw2/convert3d/probes.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <cstring>

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;
using vossel::testing::write_file;

const char* kDoc = R"({"asset":{"version":"2.0"},"accessors":[{"count":3},{"count":2},{"count":5}],
  "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":0},{"attributes":{"POSITION":0},"indices":1,"mode":5},
                           {"attributes":{"POSITION":2},"mode":0}]}],
  "images":[{"uri":"tex.png"},{"uri":"data:image/png;base64,AAAAAAAA"}]})";

TEST(Probes, GltfCounts) {
  TempDir dir;
  write_file(dir / "m.gltf", kDoc);
  write_file(dir / "tex.png", std::string(100, 'x'));
  auto s = probe_model_stats(dir / "m.gltf");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vertices, 11u);
  EXPECT_EQ(s->triangles, 1u);        // list of 3; strip of 2 gives 0; points give 0
  EXPECT_EQ(s->texture_bytes, 106u);  // the file next to it and 6 bytes of data URI
  // The same JSON inside a GLB has no folder: the external image counts nothing.
  std::string json = kDoc;
  while (json.size() % 4) json += ' ';
  std::string glb = "glTF";
  std::uint32_t v2 = 2, total = 20 + json.size(), j = json.size(), type = 0x4E4F534A;
  glb.append(reinterpret_cast<char*>(&v2), 4).append(reinterpret_cast<char*>(&total), 4);
  glb.append(reinterpret_cast<char*>(&j), 4).append(reinterpret_cast<char*>(&type), 4).append(json);
  write_file(dir / "m.glb", glb);
  EXPECT_EQ(probe_model_stats(dir / "m.glb")->texture_bytes, 6u);
  write_file(dir / "caps.GLTF", glb);  // a container whatever the extension says
  EXPECT_EQ(probe_model_stats(dir / "caps.GLTF")->vertices, 11u);
  write_file(dir / "bad.gltf", R"({"accessors":[{"count":1}],"meshes":[{"primitives":[{"attributes":{"POSITION":4}}]}]})");
  EXPECT_FALSE(probe_model_stats(dir / "bad.gltf"));
}

TEST(Probes, MeshesScenesAndOthers) {
  TempDir dir;
  std::string stl(80, ' ');
  std::uint32_t n = 12;
  stl.append(reinterpret_cast<char*>(&n), 4).append(12 * 50, '\0');
  write_file(dir / "part.stl", stl);
  auto s = probe_model_stats(dir / "part.stl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vertices, 36u);
  EXPECT_EQ(s->triangles, 12u);
  write_file(dir / "bad.ply", "ply\nnonsense");
  EXPECT_FALSE(probe_model_stats(dir / "bad.ply"));
  write_file(dir / "model.dae", "<COLLADA/>");
  EXPECT_FALSE(probe_model_stats(dir / "model.dae"));
  fs::path box = fs::path(TW2_ASSIMP_MODELS) / "OBJ/box.obj";
  auto obj = probe_model_stats(box);
  ASSERT_TRUE(obj);
  EXPECT_GT(obj->triangles, 0u);
  auto textured = probe_model_stats(fs::path(TW2_ASSIMP_MODELS) / "FBX/embedded_ascii/box.FBX");
  ASSERT_TRUE(textured);
  EXPECT_GT(textured->texture_bytes, 0u);
}

TEST(Probes, PointCounts) {
  TempDir dir;
  auto las = [&](const char* name, std::uint8_t minor, std::uint32_t legacy, std::uint64_t wide) {
    std::string h(375, '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1;
    h[25] = static_cast<char>(minor);
    std::uint16_t size = minor >= 4 ? 375 : 227;
    std::memcpy(h.data() + 94, &size, 2);
    std::memcpy(h.data() + 107, &legacy, 4);
    std::memcpy(h.data() + 247, &wide, 8);
    write_file(dir / name, h);
  };
  las("a.las", 4, 0, 5'000'000'000ull);
  las("b.las", 2, 0, 77);
  las("c.LAZ", 2, 42, 0);
  EXPECT_EQ(probe_point_count(dir / "a.las"), 5'000'000'000ull);
  EXPECT_EQ(probe_point_count(dir / "b.las"), 0u);
  EXPECT_EQ(probe_point_count(dir / "c.LAZ"), 42u);
  write_file(dir / "cloud.laz", std::string(400, 'x'));
  EXPECT_FALSE(probe_point_count(dir / "cloud.laz"));
  EXPECT_FALSE(probe_point_count(dir / "a.txt"));
}

}  // namespace
}  // namespace tw2::convert3d
