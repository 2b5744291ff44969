/*
 * Tests how a glTF document is built in memory, written out and checked. The push_ calls append
 * accessors, views and bytes to a GltfDocument and return indices that later JSON refers to;
 * document_json, json_to_string and glb_bytes turn it into a GLB, and finish_document writes one
 * to disk. The checks for structure, node trees, accessor ranges and index ranges each report a
 * fault as text with a path to the offending element. Their tests are tables in which an empty
 * fault means success, because the loops map a successful result to an empty string before
 * comparing.
 */
#include "tw2/convert3d/gltf_document.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <cmath>
#include <cstring>

#include "glb_check.hpp"

namespace tw2::convert3d {
namespace {

// Copies through memcpy because `at` need not be aligned in the vector. There is no bounds check,
// so at + 4 must not exceed b.size(). The value comes out in host byte order and matches GLB's
// little-endian fields only on a little-endian host.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(GltfDocument, EmptyDocumentHasOnlyTheJsonChunk) {
  GltfDocument doc;
  Json root = document_json(doc);
  // Pins the whole text: a document with nothing in it carries no empty accessor, node or buffer
  // arrays, yet still has one scene for "scene":0 to refer to.
  EXPECT_EQ(json_to_string(root),
            R"({"asset":{"version":"2.0","generator":"tw2-convert3d 0.1.0"},"scene":0,"scenes":[{}]})");
  std::string json = json_to_string(root);
  auto glb = glb_bytes(json, doc.bin);
  ASSERT_TRUE(glb);
  // Chunk lengths are multiples of four, so the 85 characters of this JSON take 88 bytes. With the
  // 12-byte file header and the 8-byte chunk header the file is 108 bytes; a binary chunk, even an
  // empty one, would add at least 8 more.
  std::size_t j = (json.size() + 3) / 4 * 4;
  EXPECT_EQ(glb->size(), 20 + j);
  // These are the characters "glTF" read as a little-endian number; the field at byte 8 is the
  // length of the whole file, headers included.
  EXPECT_EQ(u32(*glb, 0), 0x46546C67u);
  EXPECT_EQ(u32(*glb, 8), glb->size());
}

// The material case has no materials array at all, so an index into an absent array counts as out
// of range. A negative index gets its own message instead of being treated as a huge unsigned one.
TEST(GltfDocument, ValidationNamesTheFirstFault) {
  struct Case {
    const char* json;
    const char* fault;  // empty: valid
  } cases[] = {
      {R"({"asset":{"version":"2.0"}})", ""},
      {R"({"scenes":[]})", "glTF asset: required member missing"},
      {R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{},"material":99}]}]})",
       "glTF meshes[0].primitives[0].material: index out of range"},
      {R"({"asset":{"version":"2.0"},"nodes":[{"children":[-1]}]})",
       "glTF nodes[0].children[0]: index is not a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto valid = validate_gltf(Json::parse(c.json));
    // error() may be read only on failure, hence the conditional; success becomes the empty string
    // that the table uses for valid documents.
    EXPECT_EQ(valid ? std::string() : valid.error().detail, c.fault) << c.json;
  }
}

// Nodes 0 .. depth-1, each the only child of the one before.
Json node_chain(std::size_t depth) {
  // The loop tests i + 1 < depth, not i < depth - 1, which would wrap for a depth of zero. A depth
  // of 3 gives children [1], children [2] and an empty leaf; 0 and 1 both give a single leaf.
  Json nodes = Json::array();
  for (std::size_t i = 0; i + 1 < depth; ++i) nodes.push_back({{"children", {i + 1}}});
  nodes.push_back(Json::object());
  return {{"asset", {{"version", "2.0"}}}, {"scenes", {{{"nodes", {0u}}}}}, {"nodes", nodes}};
}

// Two scenes may share a root, but one scene may not list it twice. The limit is inclusive: a
// chain of 4096 nodes ends at node 4095 and passes, and one more puts node 4096 too deep. The loop
// 1, 2, 3, 1 hangs from no scene or root, so it is found only if the check starts from more than
// the scene roots.
TEST(GltfDocument, NodeTreesAreDisjointAndOfBoundedDepth) {
  struct Case {
    Json document;
    const char* fault;  // empty: accepted
  } cases[] = {
      {Json::parse(R"({"nodes":[{"children":[1,2]},{},{"children":[3]},{}],"scenes":[{"nodes":[0]},{"nodes":[0]}]})"),
       ""},
      {node_chain(kMaxNodeDepth), ""},
      {node_chain(kMaxNodeDepth + 1), "glTF nodes[4096]: deeper than 4096 levels"},
      {Json::parse(R"({"nodes":[{"children":[0]}]})"), "glTF nodes[0]: node is its own ancestor"},
      {Json::parse(R"({"nodes":[{},{"children":[2]},{"children":[3]},{"children":[1]}]})"),
       "glTF nodes[1]: node is its own ancestor"},
      {Json::parse(R"({"nodes":[{"children":[1]},{},{"children":[1]}]})"),
       "glTF nodes[2].children[0]: node 1 already has a parent"},
      {Json::parse(R"({"nodes":[{"children":[1,1]},{}]})"), "glTF nodes[0].children[1]: node 1 already has a parent"},
      {Json::parse(R"({"nodes":[{"children":[2]},{}]})"), "glTF nodes[0].children[0]: index out of range"},
      {Json::parse(R"({"nodes":[{"children":[-1]}]})"),
       "glTF nodes[0].children[0]: index is not a non-negative integer"},
      {Json::parse(R"({"nodes":[{}],"scenes":[{"nodes":[0,0]}]})"), "glTF scenes[0].nodes[1]: node 0 listed twice"},
      {Json::parse(R"({"nodes":[{"children":[1]},{}],"scenes":[{"nodes":[1]}]})"),
       "glTF scenes[0].nodes[0]: node 1 is a child, not a root"},
      {Json::parse(R"({"nodes":[{}],"scenes":[{"nodes":[1]}]})"), "glTF scenes[0].nodes[0]: index out of range"},
      // Members of the wrong type are the validator's to report.
      {Json::parse(R"({"nodes":[7,{"children":"x"}],"scenes":{}})"), ""},
  };
  for (const auto& c : cases) {
    auto trees = check_node_trees(c.document);
    EXPECT_EQ(trees ? std::string() : trees.error().detail, c.fault) << c.document.dump().substr(0, 200);
  }
}

// An accessor must satisfy offset + (count - 1) * stride + element size <= view length. Two VEC3
// floats at stride 24 need 24 + 12 = 36 bytes and just fit; three at stride 16 need 32 + 12 = 44
// and do not. The huge values guard the arithmetic: a view offset of 2^64 - 1 plus 36 would wrap
// to 35 and seem to lie inside the 48-byte buffer.
TEST(GltfDocument, AccessorsLieInsideTheirViewsAndViewsInsideTheirBuffers) {
  // One view of 36 bytes on a buffer of 48: three VEC3 floats fill it.
  auto document = [](Json accessor, Json view) {
    Json base = {{"componentType", 5126u}, {"count", 3u}, {"type", "VEC3"}, {"bufferView", 0u}};
    Json base_view = {{"buffer", 0u}, {"byteLength", 36u}};
    // An argument written as {} arrives as a JSON null, not an empty object, and update throws on
    // anything but an object. Members that are given replace the defaults, so each case states
    // only what differs from the fitting document.
    if (accessor.is_object()) base.update(accessor);
    if (view.is_object()) base_view.update(view);
    return Json{{"buffers", {{{"byteLength", 48u}}}}, {"bufferViews", {base_view}}, {"accessors", {base}}};
  };
  struct Case {
    Json document;
    const char* fault;  // empty: accepted
  } cases[] = {
      {document({}, {}), ""},
      {document({{"count", 4u}}, {}), "glTF accessors[0]: count 4 runs past bufferViews[0]"},
      {document({{"byteOffset", 4u}}, {}), "glTF accessors[0]: count 3 runs past bufferViews[0]"},
      {document({{"count", 18446744073709551615u}}, {}),
       "glTF accessors[0]: count 18446744073709551615 runs past bufferViews[0]"},
      // The last element needs only its own bytes, not a whole stride.
      {document({{"count", 2u}}, {{"byteStride", 24u}}), ""},
      {document({{"count", 3u}}, {{"byteStride", 16u}}), "glTF accessors[0]: count 3 runs past bufferViews[0]"},
      {document({{"componentType", 5123u}, {"count", 18u}, {"type", "SCALAR"}}, {}), ""},
      {document({{"type", "MAT4"}, {"count", 1u}}, {}), "glTF accessors[0]: count 1 runs past bufferViews[0]"},
      {document({}, {{"byteOffset", 12u}}), ""},
      {document({}, {{"byteOffset", 13u}}), "glTF bufferViews[0]: runs past buffers[0]"},
      {document({}, {{"byteOffset", 18446744073709551615u}}), "glTF bufferViews[0]: runs past buffers[0]"},
      // Left to the reader: an unknown type or component, a missing view, a count of zero.
      {document({{"type", "VEC5"}, {"count", 99u}}, {}), ""},
      {document({{"componentType", 5130u}, {"count", 99u}}, {}), ""},
      {document({{"bufferView", 7u}, {"count", 99u}}, {}), ""},
      {document({{"count", 0u}, {"byteOffset", 99u}}, {}), ""},
  };
  for (const auto& c : cases) {
    auto ranges = check_accessor_ranges(c.document);
    EXPECT_EQ(ranges ? std::string() : ranges.error().detail, c.fault) << c.document.dump();
  }
}

// Packs three bytes into 24 bits and emits them as four 6-bit digits. Bytes missing at the end
// count as zero, and digits that would hold only such bits become '='. The single byte 1 gives n =
// 65536, digits 0 and 16, thus "AQ==". Empty input gives an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    for (std::size_t k = 0; k < 4; ++k) out += i + k <= bytes.size() ? digits[n >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

// The little-endian bytes of `values`, each `width` bytes wide.
std::vector<std::uint8_t> packed(std::initializer_list<std::uint32_t> values, std::size_t width) {
  // Bits above `width` are dropped without notice, so callers must pass values that fit: 5 at
  // width 2 gives 05 00, but 65536 would give 00 00.
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values)
    for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return out;
}

// One triangle: three VEC3 positions (accessor 0), then `indices` (accessor 1,
// three of `component`) in buffer 0 after them. `uri` empty: a data URI.
Json indexed_triangle(std::uint32_t component, const std::vector<std::uint8_t>& indices, std::string uri = {}) {
  // The positions stay zero because only their count matters to the index check. Their 36 bytes,
  // three times 12, also put the indices at an offset that suits four-byte values.
  std::vector<std::uint8_t> bytes(36, 0);
  bytes.insert(bytes.end(), indices.begin(), indices.end());
  // With a `uri` of the caller's own, the bytes built here serve only for byteLength; supplying
  // matching content under that name is up to the caller.
  if (uri.empty()) uri = "data:application/octet-stream;base64," + base64(bytes);
  return {{"asset", {{"version", "2.0"}}},
          {"scenes", {{{"nodes", {0u}}}}},
          {"nodes", {{{"mesh", 0u}}}},
          {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0u}}}, {"indices", 1u}}}}}}},
          {"accessors",
           {{{"bufferView", 0u}, {"componentType", 5126u}, {"count", 3u}, {"type", "VEC3"}},
            {{"bufferView", 1u}, {"componentType", component}, {"count", 3u}, {"type", "SCALAR"}}}},
          {"bufferViews",
           {{{"buffer", 0u}, {"byteLength", 36u}},
            {{"buffer", 0u}, {"byteOffset", 36u}, {"byteLength", indices.size()}}}},
          {"buffers", {{{"byteLength", bytes.size()}, {"uri", uri}}}}};
}

// Component types 5121, 5123 and 5125 are glTF's unsigned integers of one, two and four bytes. An
// index is valid while it is below the vertex count, so with three vertices 2 passes and 3 fails.
TEST(GltfDocument, EveryIndexNamesAVertexOfItsPrimitive) {
  const std::vector<std::uint8_t> none;
  // The 9s lie in the gaps between elements. A reader that ignored the stride of 4 would take 0,
  // 9, 9 and report a fault that is not there.
  Json strided = indexed_triangle(5121, {0, 9, 9, 9, 1, 9, 9, 9, 2, 9, 9, 9});
  strided["bufferViews"][1]["byteStride"] = 4u;
  // The reverse trap: read tightly, the indices are 0, 0, 0 and pass, while stride 4 reaches bytes
  // 0, 4 and 8 and finds the 3. The view ends right after that last byte, as a full stride is not
  // needed there.
  Json strided_past = indexed_triangle(5121, {0, 0, 0, 0, 1, 0, 0, 0, 3});
  strided_past["bufferViews"][1]["byteStride"] = 4u;
  // Skipping two bytes makes the indices 1, 2, 5. If the accessor's own offset were ignored, 0, 1,
  // 2 would pass.
  Json offset = indexed_triangle(5123, packed({0, 1, 2, 5}, 2));
  offset["accessors"][1]["byteOffset"] = 2u;
  // Adds a NORMAL accessor of two elements beside three positions. The smallest attribute count
  // sets the limit, so index 2, fine for the positions alone, is now past the end.
  Json normals = indexed_triangle(5125, packed({0, 1, 2}, 4));
  normals["accessors"].push_back({{"bufferView", 0u}, {"componentType", 5126u}, {"count", 2u}, {"type", "VEC3"}});
  normals["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = 2u;
  Json second = indexed_triangle(5125, packed({0, 1, 4}, 4));
  const Json plain = {{"attributes", {{"POSITION", 0u}}}};
  const Json indexed = {{"attributes", {{"POSITION", 0u}}}, {"indices", 1u}};
  // Primitives without indices come before the faulty one, both in another mesh and in the same
  // mesh, so the reported path must count them too: meshes[1].primitives[1].
  second["meshes"] = {{{"primitives", {plain}}}, {{"primitives", {plain, indexed}}}};
  // A sparse index accessor is checked on its base data and on the values put in.
  Json sparse = indexed_triangle(5125, packed({0, 1, 2, 0, 7}, 4));
  // Cuts the base view back to the indices 0, 1, 2, which are valid. The remaining eight bytes
  // become a view of their own: at its start the element to replace, 0, and four bytes on the new
  // value, 7. The fault can therefore come only from the sparse values.
  sparse["bufferViews"][1]["byteLength"] = 12u;
  sparse["bufferViews"].push_back({{"buffer", 0u}, {"byteOffset", 48u}, {"byteLength", 8u}});
  sparse["accessors"][1]["sparse"] = {{"count", 1u},
                                      {"indices", {{"bufferView", 2u}, {"componentType", 5125u}}},
                                      {"values", {{"bufferView", 2u}, {"byteOffset", 4u}}}};
  // Index 9 is past the three vertices in both of the next documents, so they pass only because
  // the check gives up when it cannot get at the index bytes.
  Json unreadable = indexed_triangle(5125, packed({0, 1, 9}, 4), "missing.bin");
  Json short_buffer = indexed_triangle(5125, packed({0, 1, 9}, 4));
  // The URI decodes to 40 bytes although byteLength still says 48, so the index view, bytes 36 to
  // 47, runs past the data actually there.
  short_buffer["buffers"][0]["uri"] = "data:application/octet-stream;base64," + base64(std::vector<std::uint8_t>(40));
  struct Case {
    Json document;
    const char* fault;  // empty: accepted
  } cases[] = {
      {indexed_triangle(5125, packed({0, 1, 2}, 4)), ""},
      {indexed_triangle(5125, packed({0, 1, 1000000000}, 4)),
       "glTF meshes[0].primitives[0]: index 1000000000 is past the 3 vertices"},
      {indexed_triangle(5125, packed({3, 1, 2}, 4)), "glTF meshes[0].primitives[0]: index 3 is past the 3 vertices"},
      {indexed_triangle(5123, packed({2, 1, 0}, 2)), ""},
      {indexed_triangle(5123, packed({0, 65535, 1}, 2)),
       "glTF meshes[0].primitives[0]: index 65535 is past the 3 vertices"},
      {indexed_triangle(5121, {0, 1, 2}), ""},
      {indexed_triangle(5121, {0, 255, 1}), "glTF meshes[0].primitives[0]: index 255 is past the 3 vertices"},
      {strided, ""},
      {strided_past, "glTF meshes[0].primitives[0]: index 3 is past the 3 vertices"},
      {offset, "glTF meshes[0].primitives[0]: index 5 is past the 3 vertices"},
      {normals, "glTF meshes[0].primitives[0]: index 2 is past the 2 vertices"},
      {second, "glTF meshes[1].primitives[1]: index 4 is past the 3 vertices"},
      {sparse, "glTF meshes[0].primitives[0]: index 7 is past the 3 vertices"},
      // Left to the reader: a buffer it cannot load, or one shorter than the indices.
      {unreadable, ""},
      {short_buffer, ""},
      {indexed_triangle(5126, packed({0, 1, 1000000000}, 4)), ""},
  };
  for (const auto& c : cases) {
    auto ranges = check_index_ranges(c.document, none, std::nullopt);
    EXPECT_EQ(ranges ? std::string() : ranges.error().detail, c.fault) << c.document.dump();
  }
}

// A name ending in .gltf, in either case, is read as JSON text, whereas a GLB is recognised even
// under the name named.bin. JSON under another extension passes unchecked, as do files too broken
// to yield their JSON; only faults in a document that could be read are reported.
TEST(GltfDocument, FileChecksReadTheTextOrTheGlbJsonChunk) {
  vossel::testing::TempDir dir;
  const std::string loop = R"({"asset":{"version":"2.0"},"nodes":[{"children":[0]}]})";
  const std::string tree = R"({"asset":{"version":"2.0"},"nodes":[{"children":[1]},{}]})";
  const std::string counted = R"({"nodes":[{}],"buffers":[{"byteLength":12}],"bufferViews":[{"buffer":0,)"
                              R"("byteLength":12}],"accessors":[{"bufferView":0,"componentType":5126,"count":2,)"
                              R"("type":"VEC3"}]})";
  const std::string looped = "glTF nodes[0]: node is its own ancestor";
  // The default of 64 zero bytes gives every GLB a binary chunk after its JSON, so the JSON chunk
  // must be found by its length and not taken to run to the end of the file.
  auto glb = [](const std::string& json, std::vector<std::uint8_t> bin = std::vector<std::uint8_t>(64, 0)) {
    auto bytes = glb_bytes(json, bin);
    EXPECT_TRUE(bytes);
    return std::string(bytes->begin(), bytes->end());
  };
  // The same far index read from the GLB's binary chunk and from a file beside a .gltf.
  std::vector<std::uint8_t> triangle(36, 0), far_indices = packed({0, 1, 1000000000}, 4);
  triangle.insert(triangle.end(), far_indices.begin(), far_indices.end());
  Json in_glb = indexed_triangle(5125, far_indices);
  // In a GLB, a first buffer without a uri means the binary chunk. Removing it makes the check
  // take the indices from there.
  in_glb["buffers"][0].erase("uri");
  const std::string in_bin = glb(in_glb.dump(), triangle);
  std::vector<std::uint8_t> near = triangle;
  // The third index starts at 36 + 2 * 4 = 44. Writing 02 00 00 00 turns 1000000000 into 2, so the
  // passing file differs from the failing one in this value alone.
  near[44] = 2, near[45] = near[46] = near[47] = 0;
  const std::string fine_bin = glb(in_glb.dump(), near);
  // Must exist before the loop below: indexed.gltf names it by a relative URI and is written to
  // the same folder.
  vossel::testing::write_file(dir / "triangle.bin", std::string(triangle.begin(), triangle.end()));
  const Json beside = indexed_triangle(5125, far_indices, "triangle.bin");
  const std::string far = "glTF meshes[0].primitives[0]: index 1000000000 is past the 3 vertices";
  const struct {
    const char* name;
    std::string content;
    std::string fault;  // empty: passes
  } cases[] = {
      {"loop.gltf", loop, looped},
      {"loop.GLTF", loop, looped},
      {"loop.glb", glb(loop), looped},
      {"named.bin", glb(loop), looped},
      {"counted.glb", glb(counted), "glTF accessors[0]: count 2 runs past bufferViews[0]"},
      {"indexed.glb", in_bin, far},
      {"indexed.gltf", beside.dump(), far},
      {"fine.glb", fine_bin, ""},
      {"tree.gltf", tree, ""},
      {"tree.glb", glb(tree), ""},
      {"loop.obj", loop, ""},
      {"broken.gltf", "{\"nodes\":[", ""},
      {"short.glb", "glTF", ""},
      // A first chunk that claims more bytes than the file holds is the importer's to refuse.
      {"long.glb", glb(loop).substr(0, 40), ""},
  };
  for (const auto& c : cases) {
    // Writing right before checking keeps loop.gltf and loop.GLTF apart even on a file system that
    // ignores case, where the second replaces the first.
    vossel::testing::write_file(dir / c.name, c.content);
    auto checked = check_gltf_file(dir / c.name);
    EXPECT_EQ(checked ? std::string() : checked.error().detail, c.fault) << c.name;
  }
  // A file that cannot be opened passes as well, so success here does not show that the file
  // exists.
  EXPECT_TRUE(check_gltf_file(dir / "missing.glb"));
}

// Views start at multiples of four: after six bytes the next one begins at 8. The inputs hold only
// 1s and 2s, so a zero at byte 6 must be padding. A target of 0 means none and leaves the member
// out.
TEST(GltfDocument, ViewsAlignAndIndicesPickTheirWidth) {
  GltfDocument doc;
  std::vector<std::uint8_t> six(6, 1), twelve(12, 2);
  push_buffer_view(doc, six, false, 0);
  push_buffer_view(doc, twelve, true, kArrayBuffer);
  EXPECT_EQ(doc.buffer_views[1]["byteOffset"], 8u);
  EXPECT_FALSE(doc.buffer_views[0].contains("target"));
  EXPECT_EQ(doc.bin[6], 0);

  struct Case {
    std::vector<std::uint32_t> indices;
    std::uint32_t type;
    std::uint64_t bytes;
  } cases[] = {{{0, 65535}, kUnsignedShort, 4}, {{0, 65536}, kUnsignedInt, 8}, {{}, kUnsignedShort, 0}};
  // The largest index decides the width: 65535 still fits two bytes, so two indices take 4 bytes,
  // while 65536 makes both of them four bytes wide, 8 in all. An empty list keeps the narrow type
  // with count 0.
  for (const auto& c : cases) {
    // The cases share one document that keeps growing, so each looks its accessor and view up by
    // the returned index instead of a fixed position.
    auto a = push_index_accessor(doc, c.indices);
    EXPECT_EQ(doc.accessors[a]["componentType"], c.type);
    EXPECT_EQ(doc.accessors[a]["count"], c.indices.size());
    EXPECT_EQ(doc.buffer_views[doc.accessors[a]["bufferView"].get<std::size_t>()]["byteLength"], c.bytes);
  }
}

// Bounds are taken per component. A component with no number at all ends up as null in both
// arrays. With the second vertex (1, 2, -3), y has only 2 to go by and gets it as both bounds,
// while z spans -3 to -1.5.
TEST(GltfDocument, MinMaxSkipNaN) {
  GltfDocument doc;
  std::vector<float> one{0.25f, NAN, -1.5f};
  auto a = push_float_accessor(doc, one, 3, "VEC3", true, true);
  EXPECT_EQ(json_to_string(doc.accessors[a]["min"]), "[0.25,null,-1.5]");
  EXPECT_EQ(json_to_string(doc.accessors[a]["max"]), "[0.25,null,-1.5]");
  std::vector<float> two{0.25f, NAN, -1.5f, 1.0f, 2.0f, -3.0f};
  a = push_float_accessor(doc, two, 3, "VEC3", true, true);
  EXPECT_EQ(json_to_string(doc.accessors[a]["min"]), "[0.25,2.0,-3.0]");
  EXPECT_EQ(json_to_string(doc.accessors[a]["max"]), "[1.0,2.0,-1.5]");
  std::vector<std::uint8_t> rgba{1, 2, 3, 4};
  a = push_rgba8_accessor(doc, rgba);
  // Marks the bytes as fractions, so that 0 to 255 reads as 0 to 1 and not as whole numbers.
  EXPECT_EQ(doc.accessors[a]["normalized"], true);
}

TEST(GltfDocument, FloatsTakeTheShortestFormThatReadsBack) {
  // Widened single-precision values, several of which a non-shortest
  // float printer writes with a 17th digit.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.4458003640174866, "0.4458003640174866"},
      {-0.0164814256131649, "-0.0164814256131649"},
      {-4.45638106612023e-05, "-4.45638106612023e-05"},
      {4.342944642146946e+28, "4.342944642146946e+28"},
      {double(0.1f), "0.10000000149011612"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1500.0, "1500.0"},
      {0.0001, "0.0001"},
      {1e20, "1e+20"},
      {5e-324, "5e-324"},
      {NAN, "null"},
      {-INFINITY, "null"},
  };
  // Whole values keep their ".0", so they read back as floats and not integers. NaN and infinity
  // have no JSON form and become null.
  for (const auto& c : cases) {
    std::string text = json_to_string(Json::array({c.value}));
    EXPECT_EQ(text, std::string("[") + c.text + "]");
    // Reading null as a double would throw, so only finite values make the round trip. Since -0.0
    // equals 0.0, the sign of zero is pinned by the text comparison above and not by this one.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(Json::parse(text)[0].get<double>(), c.value) << text;
    }
  }
  // Everything but floats is written as before: compact, keys in insertion order, strings escaped.
  Json other = Json::parse(R"({"z":[1,-2,true,false,null],"a":{"name":"tab\t \"q\" \u00e9 \u0001"},"e":[],"o":{}})");
  // With no floats in the document, the library's own dump can serve as the reference.
  EXPECT_EQ(json_to_string(other), other.dump());
}

// Eight characters need no padding; nine grow to 12 with three spaces, which JSON ignores. The
// length field at byte 12 counts the padding. The binary chunk's length follows at 20 + j, where
// five bytes become 8.
TEST(GltfDocument, JsonPaddingAndBufferLength) {
  for (std::size_t n : {8u, 9u}) {
    std::string json(n, 'x');
    std::vector<std::uint8_t> bin{1, 2, 3, 4, 5};
    auto glb = glb_bytes(json, bin);
    std::size_t j = u32(*glb, 12);
    EXPECT_EQ(j, n == 8 ? 8u : 12u);
    EXPECT_EQ(std::string(glb->begin() + 20 + n, glb->begin() + 20 + j), std::string(j - n, ' '));
    EXPECT_EQ(u32(*glb, 20 + j), 8u);
  }
  GltfDocument doc;
  std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
  push_buffer_view(doc, five, false, 0);
  // The buffer keeps its true length of 5 although the chunk holding it is padded to 8; the two
  // are not meant to match.
  EXPECT_EQ(document_json(doc)["buffers"][0]["byteLength"], 5u);
}

TEST(GltfDocument, FinishedDocumentLoadsInTinygltf) {
  vossel::testing::TempDir dir;
  GltfDocument doc;
  std::vector<float> pos{0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Accessors are pushed before the primitive is put together because their returned indices go
  // into its JSON. The positions come first and so become accessor 0, which is looked up below.
  Json attrs = {{"POSITION", push_float_accessor(doc, pos, 3, "VEC3", true, true)}};
  std::vector<std::uint32_t> idx{0, 1, 2};
  Json prim = {{"attributes", attrs}, {"indices", push_index_accessor(doc, idx)}};
  doc.meshes.push_back({{"primitives", Json::array({prim})}});
  doc.nodes.push_back({{"mesh", 0u}});
  doc.scene_nodes.push_back(0);
  auto path = dir / "nested/out.glb";
  // Takes the document by move, so `doc` must not be used afterwards. The folder "nested" does not
  // exist yet and is created on the way.
  ASSERT_TRUE(finish_document(std::move(doc), path));
  auto model = testing::load_glb(path.string());
  ASSERT_EQ(model.meshes.size(), 1u);
  EXPECT_EQ(model.accessors[0].count, 3u);
  // A plain file stands where the target's parent folder should be, so creating the folder fails.
  // The error must keep the system's own message.
  vossel::testing::write_file(dir / "file", "x");
  auto bad = finish_document(GltfDocument{}, dir / "file" / "a.glb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConvertError::Kind::Io);
  EXPECT_EQ(bad.error().text(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ConvertError, Texts) {
  EXPECT_EQ(ConvertError::load("not a LAS point cloud").text(), "failed to load file: not a LAS point cloud");
  EXPECT_EQ(ConvertError::cancelled().text(), "conversion cancelled");
  // A kind with a fixed text needs no detail. The extra parentheses keep the comma inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((ConvertError{ConvertError::Kind::NoTriangleGeometry, {}}).text(), "file contains no triangle geometry");
}

}  // namespace
}  // namespace tw2::convert3d
