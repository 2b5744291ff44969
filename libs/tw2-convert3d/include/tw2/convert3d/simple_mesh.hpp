#pragma once
// Triangle meshes of STL (binary and ASCII) and PLY (ASCII and binary
// little-endian) files read from memory, and the one-mesh glTF document built
// from them. Pure functions; every failure is a Load error with a fixed text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tw2/convert3d/convert_types.hpp"
#include "tw2/convert3d/gltf_document.hpp"

namespace tw2::convert3d {

struct SimpleMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;  // one unit normal per position
  std::vector<std::uint32_t> indices;         // triangles, each index < positions.size()
  std::optional<std::vector<std::array<float, 4>>> colors;
};

std::expected<SimpleMesh, ConvertError> read_stl(std::span<const std::uint8_t> bytes);
std::expected<SimpleMesh, ConvertError> read_ply(std::span<const std::uint8_t> bytes);

// One mesh, one node, one scene; with `preview_adjustments` the default
// preview material as material 0.
GltfDocument build_mesh_document(SimpleMesh mesh, const std::filesystem::path& input, bool preview_adjustments);

// The material surfaces without one get in previews.
Json default_preview_material();

}  // namespace tw2::convert3d
