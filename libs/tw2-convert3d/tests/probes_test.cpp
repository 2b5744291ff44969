/*
 * Checks the quick counts taken from model and point cloud files: vertices, triangles, texture
 * bytes and points. Most tests write a small file into a temporary folder, probe it, and compare
 * the counts or expect no value at all. The glTF documents are probed both as plain JSON and
 * wrapped by glb_of, whose GlbShape can bend one container field at a time. Where a refusal is
 * expected from a damaged variant, the undamaged file is generally probed too, so that the refusal
 * can be put down to the damage.
 */
#include "tw2/convert3d/probes.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Three primitives use positions of 3, 3 and 5 points. The first two share accessor 0, whose
// points count once for each primitive.
const char* kDoc = R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"count":3,"type":"VEC3"},
  {"componentType":5123,"count":2,"type":"SCALAR"},{"componentType":5126,"count":5,"type":"VEC3"}],
  "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":0},{"attributes":{"POSITION":0},"indices":1,"mode":5},
                           {"attributes":{"POSITION":2},"mode":0}]}],
  "images":[{"uri":"tex.png"},{"uri":"data:image/png;base64,AAAAAAAA"}]})";

constexpr std::uint32_t kJson = 0x4E4F534A, kBin = 0x004E4942;

// Gives the bytes in the order of the host, which matches the little-endian fields of a GLB only
// on a little-endian machine.
std::string u32_bytes(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A GLB of `json` and an optional BIN chunk; the header fields may be bent.
struct GlbShape {
  std::uint32_t version = 2;
  // Signed, so that a test can also claim less than the file holds.
  std::int64_t total_delta = 0;  // added to the true total length
  std::uint32_t first_type = kJson;
  // Changes only the length written in front of the JSON chunk, not the chunk itself.
  std::int64_t json_length_delta = 0;
  std::optional<std::uint32_t> second_type;  // a 4-byte second chunk of this type
};
// Pads the JSON with spaces to a multiple of 4, as GLB chunks require; spaces keep it valid JSON.
// The shape changes only what the header fields claim, never how many bytes follow.
std::string glb_of(std::string json, const GlbShape& shape = {}) {
  while (json.size() % 4) json += ' ';
  std::string second;
  if (shape.second_type) second = u32_bytes(4) + u32_bytes(*shape.second_type) + std::string(4, '\0');
  // 20 is the 12-byte file header plus the 8 bytes of length and type in front of the JSON. A
  // second chunk adds 12: its own 8 and 4 bytes of data.
  const std::uint64_t total = 20 + json.size() + second.size();
  return "glTF" + u32_bytes(shape.version) + u32_bytes(static_cast<std::uint32_t>(total + shape.total_delta)) +
         u32_bytes(static_cast<std::uint32_t>(json.size() + shape.json_length_delta)) + u32_bytes(shape.first_type) +
         json + second;
}

TEST(Probes, GltfCounts) {
  TempDir dir;
  write_file(dir / "m.gltf", kDoc);
  // Not a real image: the probe counts the size of the file and does not need to decode it. It has
  // to lie beside m.gltf because the URI is relative.
  write_file(dir / "tex.png", std::string(100, 'x'));
  auto s = probe_model_stats(dir / "m.gltf");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vertices, 11u);
  EXPECT_EQ(s->triangles, 1u);        // list of 3; strip of 2 gives 0; points give 0
  EXPECT_EQ(s->texture_bytes, 106u);  // the file next to it and 6 bytes of data URI
  // The same JSON inside a GLB has no folder: the external image counts nothing.
  std::string glb = glb_of(kDoc);
  write_file(dir / "m.glb", glb);
  EXPECT_EQ(probe_model_stats(dir / "m.glb")->texture_bytes, 6u);
  write_file(dir / "caps.GLTF", glb);  // a container whatever the extension says
  EXPECT_EQ(probe_model_stats(dir / "caps.GLTF")->vertices, 11u);
  write_file(dir / "bad.gltf", R"({"accessors":[{"count":1}],"meshes":[{"primitives":[{"attributes":{"POSITION":4}}]}]})");
  EXPECT_FALSE(probe_model_stats(dir / "bad.gltf"));
}

// Every member of this document is one that validation looks at.
const char* kFullDoc = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
  "nodes":[{"mesh":0,"children":[1]},{"skin":0,"camera":0}],
  "cameras":[{"type":"perspective","perspective":{"yfov":1.0,"znear":0.1}}],
  "skins":[{"joints":[1],"inverseBindMatrices":2}],
  "buffers":[{"byteLength":64}],"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteLength":12}],
  "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},
               {"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"},
               {"componentType":5126,"count":1,"type":"MAT4",
                "sparse":{"count":1,"indices":{"bufferView":1,"componentType":5123},"values":{"bufferView":0}}}],
  "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"material":0,"targets":[{"POSITION":0}]}]}],
  "materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}},"normalTexture":{"index":0}}],
  "textures":[{"source":0,"sampler":0}],"samplers":[{}],"images":[{"bufferView":1,"mimeType":"image/png"}],
  "animations":[{"channels":[{"sampler":0,"target":{"node":0,"path":"rotation"}}],
                 "samplers":[{"input":2,"output":2}]}]})";

// Starts from a document that counts, then breaks one thing at a time in it. A new rule in the
// validation needs a member in kFullDoc and a patch here.
TEST(Probes, InvalidDocumentsGiveNoValue) {
  TempDir dir;
  write_file(dir / "full.gltf", kFullDoc);
  auto full = probe_model_stats(dir / "full.gltf");
  ASSERT_TRUE(full);
  // The morph target also points at accessor 0, but its 3 points are not added to the 3 of the
  // primitive.
  EXPECT_EQ(full->vertices, 3u);
  EXPECT_EQ(full->triangles, 1u);
  // The image lies in buffer view 1, whose byteLength is 12.
  EXPECT_EQ(full->texture_bytes, 12u);
  // One JSON patch each; every one breaks a required member or an index.
  const char* patches[] = {
      R"({"op":"remove","path":"/asset"})",
      R"({"op":"remove","path":"/asset/version"})",
      R"({"op":"replace","path":"/meshes/0/primitives/0/material","value":99})",
      R"({"op":"remove","path":"/materials"})",
      R"({"op":"remove","path":"/meshes/0/primitives"})",
      R"({"op":"remove","path":"/meshes/0/primitives/0/attributes"})",
      R"({"op":"replace","path":"/meshes/0/primitives/0/indices","value":-1})",
      R"({"op":"replace","path":"/meshes/0/primitives/0/indices","value":1.5})",
      R"({"op":"replace","path":"/meshes/0/primitives/0/targets/0/POSITION","value":3})",
      R"({"op":"add","path":"/meshes/0/primitives/0/mode","value":7})",
      R"({"op":"add","path":"/meshes/0/primitives/0/mode","value":-1})",
      R"({"op":"add","path":"/meshes/0/primitives/0/mode","value":"strip"})",
      R"({"op":"replace","path":"/meshes","value":"none"})",
      R"({"op":"remove","path":"/accessors/0/componentType"})",
      R"({"op":"remove","path":"/accessors/1/type"})",
      R"({"op":"replace","path":"/accessors/0/count","value":"3"})",
      R"({"op":"replace","path":"/accessors/0/bufferView","value":5})",
      R"({"op":"remove","path":"/accessors/2/sparse/indices/bufferView"})",
      R"({"op":"replace","path":"/accessors/2/sparse/values/bufferView","value":2})",
      R"({"op":"replace","path":"/bufferViews/0/buffer","value":1})",
      R"({"op":"remove","path":"/bufferViews/1/byteLength"})",
      R"({"op":"remove","path":"/buffers/0/byteLength"})",
      R"({"op":"replace","path":"/scene","value":3})",
      R"({"op":"replace","path":"/scenes/0/nodes/0","value":7})",
      R"({"op":"replace","path":"/nodes/0/children/0","value":2})",
      R"({"op":"replace","path":"/nodes/1/camera","value":1})",
      R"({"op":"replace","path":"/nodes/1/skin","value":1})",
      R"({"op":"remove","path":"/cameras/0/perspective"})",
      R"({"op":"remove","path":"/cameras/0/perspective/yfov"})",
      R"({"op":"remove","path":"/skins/0/joints"})",
      R"({"op":"replace","path":"/skins/0/inverseBindMatrices","value":3})",
      R"({"op":"replace","path":"/textures/0/source","value":1})",
      R"({"op":"replace","path":"/textures/0/sampler","value":1})",
      R"({"op":"replace","path":"/materials/0/pbrMetallicRoughness/baseColorTexture/index","value":1})",
      R"({"op":"remove","path":"/materials/0/normalTexture/index"})",
      R"({"op":"replace","path":"/animations/0/channels/0/sampler","value":1})",
      R"({"op":"remove","path":"/animations/0/channels/0/target/path"})",
      R"({"op":"replace","path":"/animations/0/channels/0/target/node","value":2})",
      R"({"op":"replace","path":"/animations/0/samplers/0/output","value":3})",
      R"({"op":"remove","path":"/images/0/mimeType"})",
      R"({"op":"add","path":"/images/0/uri","value":"tex.png"})",
  };
  // Index patches go just past the end or further: with three accessors, 3 is the first bad index.
  // Removing /materials breaks the document through the primitive that still names material 0. The
  // two image patches cover a buffer view without its mimeType and an image that has both a view
  // and a URI.
  for (const char* patch : patches) {
    // Every round parses kFullDoc anew, so patches do not add up. A remove or replace whose path
    // does not exist throws, so a patch that no longer fits kFullDoc fails the test instead of
    // passing unnoticed.
    auto broken = nlohmann::json::parse(kFullDoc).patch(nlohmann::json::array({nlohmann::json::parse(patch)}));
    write_file(dir / "broken.gltf", broken.dump());
    EXPECT_FALSE(probe_model_stats(dir / "broken.gltf")) << patch;
    // The container is intact here, so the GLB must be refused for its JSON.
    write_file(dir / "broken.glb", glb_of(broken.dump()));
    EXPECT_FALSE(probe_model_stats(dir / "broken.glb")) << patch;
  }
}

TEST(Probes, CountsNearTheTopStopThere) {
  // Claims that add up past 2^64 - 1 would otherwise wrap round to a small model.
  TempDir dir;
  // Sums are expected to stay at this value once they reach it. Two primitives of 2^63 points
  // would wrap to 0. In the triangle case each primitive has (2^64 - 1) / 3 triangles, so three
  // reach the top exactly and the fourth would go beyond it.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    const char* doc;
    std::uint64_t vertices, triangles, texture_bytes;
  } cases[] = {
      {"vertices", R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"count":9223372036854775808,"type":"VEC3"}],
        "meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":0},{"attributes":{"POSITION":0},"mode":0}]}]})",
       kTop, 0, 0},
      {"triangles", R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"count":1,"type":"VEC3"},
        {"componentType":5125,"count":18446744073709551615,"type":"SCALAR"}],
        "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1},{"attributes":{"POSITION":0},"indices":1},
                                 {"attributes":{"POSITION":0},"indices":1},{"attributes":{"POSITION":0},"indices":1}]}]})",
       4, kTop, 0},
      {"texture bytes", R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}],
        "bufferViews":[{"buffer":0,"byteLength":9223372036854775808}],
        "images":[{"bufferView":0,"mimeType":"image/png"},{"bufferView":0,"mimeType":"image/png"}]})",
       0, 0, kTop},
  };
  for (const auto& c : cases) {
    write_file(dir / "big.gltf", c.doc);
    auto s = probe_model_stats(dir / "big.gltf");
    // Huge claims still give a value: the count is capped, the document is not refused.
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->vertices, c.vertices) << c.what;
    EXPECT_EQ(s->triangles, c.triangles) << c.what;
    EXPECT_EQ(s->texture_bytes, c.texture_bytes) << c.what;
  }
}

TEST(Probes, DeeplyNestedMembersGiveNoValue) {
  // A small file of nested brackets where a name is expected must not take
  // the probe's stack with it.
  TempDir dir;
  const std::size_t depth = 1'000'000;
  // The brackets are balanced, so the text is valid JSON of about 2 MB and cannot be turned down
  // for a syntax error. The array stands where the camera type should be a string.
  const std::string doc = R"({"asset":{"version":"2.0"},"cameras":[{"type":)" + std::string(depth, '[') +
                          std::string(depth, ']') + "}]}";
  write_file(dir / "deep.gltf", doc);
  EXPECT_FALSE(probe_model_stats(dir / "deep.gltf"));
  write_file(dir / "deep.glb", glb_of(doc));
  EXPECT_FALSE(probe_model_stats(dir / "deep.glb"));
}

TEST(Probes, GlbContainerIsChecked) {
  TempDir dir;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each changes at most
    // one field of a default shape.
    void (*bend)(GlbShape&);
    // Whether the probe must still give a value for the bent container.
    bool counted;
  } cases[] = {
      {"plain", [](GlbShape&) {}, true},
      {"with a BIN chunk", [](GlbShape& g) { g.second_type = kBin; }, true},
      {"first chunk BIN", [](GlbShape& g) { g.first_type = kBin; }, false},
      {"version 1", [](GlbShape& g) { g.version = 1; }, false},
      {"total past the end", [](GlbShape& g) { g.total_delta = 4; }, false},
      {"total short of the end", [](GlbShape& g) { g.total_delta = -4; }, false},
      {"JSON chunk past the total", [](GlbShape& g) { g.json_length_delta = 4; }, false},
      {"second chunk not BIN", [](GlbShape& g) { g.second_type = kJson; }, false},
  };
  for (const auto& c : cases) {
    // A fresh shape for each case keeps one bend from leaking into the next.
    GlbShape shape;
    c.bend(shape);
    write_file(dir / "m.glb", glb_of(kDoc, shape));
    // Both directions of a wrong total are refused: 4 bytes more than the file holds, and 4 bytes
    // fewer. With no second chunk, a JSON length that is 4 too large runs past the total.
    EXPECT_EQ(probe_model_stats(dir / "m.glb").has_value(), c.counted) << c.what;
  }
}

TEST(Probes, MeshesScenesAndOthers) {
  TempDir dir;
  // A binary STL is an 80-byte header, a 32-bit count and 50 bytes per triangle, here 684 bytes in
  // all.
  std::string stl(80, ' ');
  std::uint32_t n = 12;
  stl.append(reinterpret_cast<char*>(&n), 4).append(12 * 50, '\0');
  write_file(dir / "part.stl", stl);
  auto s = probe_model_stats(dir / "part.stl");
  ASSERT_TRUE(s);
  // STL triangles share no vertices, so 12 of them give 36. Their coordinates are all zero, which
  // does not keep them from being counted.
  EXPECT_EQ(s->vertices, 36u);
  EXPECT_EQ(s->triangles, 12u);
  write_file(dir / "bad.ply", "ply\nnonsense");
  EXPECT_FALSE(probe_model_stats(dir / "bad.ply"));
  write_file(dir / "model.dae", "<COLLADA/>");
  EXPECT_FALSE(probe_model_stats(dir / "model.dae"));
  // These two samples come from the assimp models, so the test needs that folder to be present.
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
  struct Case {
    const char* name;
    std::uint8_t minor;
    std::uint16_t header_size;
    std::size_t file_size;
    // The 32-bit count at offset 107, which headers before 1.4 rely on.
    std::uint32_t legacy;
    // No value and a count of 0 are different answers: a complete header that claims no points
    // gives 0, a cut one gives nothing.
    std::optional<std::uint64_t> points;
  } cases[] = {
      {"a.las", 4, 375, 375, 0, 5'000'000'000ull},
      {"b.las", 2, 227, 375, 0, 0},
      {"c.LAZ", 2, 227, 375, 42, 42},
      {"cut14.las", 4, 375, 300, 0, std::nullopt},
      {"cut14-legacy.las", 4, 375, 300, 9, std::nullopt},
      {"cut13.las", 3, 235, 230, 9, std::nullopt},
      {"cut12.las", 2, 227, 110, 9, std::nullopt},  // ends inside the fixed fields
      {"small-size14.las", 4, 235, 375, 0, 5'000'000'000ull},
      {"v13.las", 3, 235, 235, 0, 0},
      {"padded.las", 2, 300, 300, 7, 7},
      {"padding-cut.las", 2, 300, 280, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built at 375 bytes or more so that every field below fits, whatever size the case asks for;
    // the cut comes last, at the resize.
    std::string h(std::max<std::size_t>(c.file_size, 375), '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1;
    h[25] = static_cast<char>(c.minor);
    std::memcpy(h.data() + 94, &c.header_size, 2);
    std::memcpy(h.data() + 107, &c.legacy, 4);
    // Above the 32-bit range, and written into every case. A 1.2 or 1.3 file that answers with its
    // legacy count therefore proves that this field was left alone.
    const std::uint64_t wide = 5'000'000'000ull;
    std::memcpy(h.data() + 247, &wide, 8);
    h.resize(c.file_size);
    write_file(dir / c.name, h);
    // A file shorter than its declared header gives no value even if the count itself is still
    // there: at 300 bytes the field at 247 is whole, yet 375 were declared. A declared size of 235
    // does not hide that field when the file does hold it.
    EXPECT_EQ(probe_point_count(dir / c.name), c.points) << c.name;
  }
  // The name fits a point cloud but the bytes lack the LASF signature.
  write_file(dir / "cloud.laz", std::string(400, 'x'));
  EXPECT_FALSE(probe_point_count(dir / "cloud.laz"));
  EXPECT_FALSE(probe_point_count(dir / "a.txt"));
}

// The part before the NUL names another file, which must not be probed instead.
TEST(Probes, APathHoldingANulGivesNoValue) {
  TempDir dir;
  // Built by length, since appending the literal "\0" would add nothing to the name.
  const std::string nul(1, '\0');
  // A bare 1.2 header with no records behind it is enough, because the count is read from the
  // header.
  std::string las(227, '\0');
  std::memcpy(las.data(), "LASF", 4);
  las[24] = 1;
  las[25] = 2;
  const std::uint16_t header_size = 227;
  const std::uint32_t points = 7;
  std::memcpy(las.data() + 94, &header_size, 2);
  std::memcpy(las.data() + 107, &points, 4);
  write_file(dir / "cloud.las", las);
  write_file(dir / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // Both short names must work first; otherwise the refusals below would prove nothing about the
  // NUL.
  ASSERT_EQ(probe_point_count(dir / "cloud.las"), 7u);
  ASSERT_TRUE(probe_model_stats(dir / "tri.obj"));
  EXPECT_FALSE(probe_point_count(dir / ("cloud.las" + nul + ".laz")));
  EXPECT_FALSE(probe_model_stats(dir / ("tri.obj" + nul + ".obj")));
  // The full name now ends in .fbx while the part before the NUL is still the readable OBJ file,
  // so the refusal has to hold whichever extension comes last.
  EXPECT_FALSE(probe_model_stats(dir / ("tri.obj" + nul + ".fbx")));
}

}  // namespace
}  // namespace tw2::convert3d
