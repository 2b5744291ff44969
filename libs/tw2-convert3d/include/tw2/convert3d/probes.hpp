#pragma once
// Best-effort facts for 3D thumbnails, without converting anything: vertex,
// triangle and texture-byte counts of a model, and the point count of a LAS
// or LAZ cloud. Any failure or unknown kind gives no value, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tw2::convert3d {

struct ModelStats {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint64_t texture_bytes = 0;
};

// gltf, glb, fbx, obj, stl and ply by extension (any ASCII case).
std::optional<ModelStats> probe_model_stats(const std::filesystem::path& path);
// las and laz by extension: the header's point count, points unread.
std::optional<std::uint64_t> probe_point_count(const std::filesystem::path& path);

}  // namespace tw2::convert3d
