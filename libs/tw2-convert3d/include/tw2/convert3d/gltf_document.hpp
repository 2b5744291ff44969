#pragma once
// The in-memory glTF document every converter fills, and the GLB writer.
// A plain tree of insertion-ordered JSON values plus one byte buffer; what a
// converter pushes is written out unchanged. One document per conversion,
// used by one thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/convert3d/convert_types.hpp"

namespace tw2::convert3d {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t kUnsignedByte = 5121, kUnsignedShort = 5123, kUnsignedInt = 5125, kFloat = 5126;
inline constexpr std::uint32_t kArrayBuffer = 34962, kElementArrayBuffer = 34963;

struct GltfDocument {
  std::vector<std::uint8_t> bin;
  std::vector<std::uint32_t> scene_nodes;
  std::vector<Json> nodes, meshes, buffer_views, accessors, materials, images, samplers, textures, skins,
      animations;
  std::vector<std::string> extensions_used;
};

// Aligns `bin` to 4, appends the bytes and records a view; the target is
// written only when `with_target`.
std::uint32_t push_buffer_view(GltfDocument& doc, std::span<const std::uint8_t> bytes, bool with_target,
                               std::uint32_t target);
std::uint32_t push_accessor(GltfDocument& doc, std::uint32_t view, std::uint32_t component_type, std::uint64_t count,
                            std::string_view type, const std::optional<Json>& min, const std::optional<Json>& max,
                            bool normalized);
// `values.size()` must be a multiple of `components` (> 0); a programming error otherwise.
std::uint32_t push_float_accessor(GltfDocument& doc, std::span<const float> values, std::size_t components,
                                  std::string_view type, bool with_min_max, bool with_target);
// 16-bit indices unless one exceeds 65535.
std::uint32_t push_index_accessor(GltfDocument& doc, std::span<const std::uint32_t> indices);
// Normalized 8-bit RGBA; the byte count must be a multiple of 4.
std::uint32_t push_rgba8_accessor(GltfDocument& doc, std::span<const std::uint8_t> rgba);

void pad_to_4(std::vector<std::uint8_t>& bytes);
// Compact JSON; integral floats keep a fraction ("1.0"); non-finite is null.
std::string json_to_string(const Json& value);

// The GLB container of a JSON text and a binary chunk. Refuses (TooLarge)
// when a length field would pass 4 GiB rather than wrap.
std::expected<std::vector<std::uint8_t>, ConvertError> glb_bytes(std::string_view json,
                                                                  std::span<const std::uint8_t> bin);

// The document's root JSON object as written.
Json document_json(const GltfDocument& doc);

// Writes the document as GLB to `path`, creating missing parent folders.
std::expected<void, ConvertError> finish_document(GltfDocument doc, const std::filesystem::path& path);

// Checks a glTF 2.0 document read from outside before any of it is trusted:
// every member the format requires is present with its JSON type, and every
// index names an existing entry. The error (Load) names the first fault,
// e.g. "glTF meshes[0].primitives[0].material: index out of range".
std::expected<void, ConvertError> validate_gltf(const Json& root);

// A renderer walks the node hierarchy from each root of the scene, once per
// listing and one call deeper per level: a cycle, a node under two parents,
// a root listed twice or a chain of tens of thousands of levels exhausts its
// stack or multiplies its work past any time limit. Real scenes, skeletons
// included, stay within a few hundred levels.
inline constexpr std::size_t kMaxNodeDepth = 4096;

// Checks that the document's nodes form disjoint trees of at most
// kMaxNodeDepth levels: every child index names a node, no node is listed
// as a child twice (under one parent or two) or is its own ancestor, and
// each scene lists distinct nodes that are nobody's child. Members of the
// wrong JSON type are left to the reader. The error (Load) names the first
// fault, e.g. "glTF nodes[1].children[0]: node 2 already has a parent".
std::expected<void, ConvertError> check_node_trees(const Json& root);

// Checks that every accessor lies inside its buffer view and every buffer
// view inside its buffer, by their declared lengths: a renderer that reads
// as far as an accessor's count says runs past the memory it loaded. Members
// of the wrong JSON type, sparse accessors and unknown component types are
// left to the reader. The error (Load) names the first fault, e.g.
// "glTF accessors[0]: count 1000000000 runs past bufferViews[0]".
std::expected<void, ConvertError> check_accessor_ranges(const Json& root);

// Checks that every index of a mesh primitive names a vertex: its largest
// index stays below the count of each of the primitive's attribute accessors,
// or a renderer reads the vertex it names out of memory it never loaded.
// Indices of types 5121, 5123 and 5125 are decoded from their buffer: `bin`
// for a buffer without a URI (a GLB's binary chunk), a base64 data URI, or a
// file inside `folder` when one is given. For a sparse index accessor both its
// base data and its substituted values are checked. What cannot be read is
// left to the reader. Each accessor is decoded once, without recursion. The
// error (Load) names the first fault, e.g.
// "glTF meshes[0].primitives[0]: index 1000000000 is past the 3 vertices".
std::expected<void, ConvertError> check_index_ranges(const Json& root, std::span<const std::uint8_t> bin,
                                                     const std::optional<std::filesystem::path>& folder);

// check_node_trees, check_accessor_ranges, then check_index_ranges, on the
// glTF file at `path` or on a GLB (found by its header, whatever the name;
// its binary chunk holds the first buffer), with buffer files read beside it.
// A file that reads as neither passes: its reader reports what is wrong.
std::expected<void, ConvertError> check_gltf_file(const std::filesystem::path& path);

// The JSON chunk of a GLB container: the magic, version 2, a total length
// equal to the size of `bytes`, a first chunk of type JSON and an optional
// second of type BIN, each inside the total length.
std::expected<std::span<const std::uint8_t>, ConvertError> glb_json_chunk(std::span<const std::uint8_t> bytes);

// Writes bytes to `path` (created or truncated), creating parent folders.
std::expected<void, ConvertError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tw2::convert3d
