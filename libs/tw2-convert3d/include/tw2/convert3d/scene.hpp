#pragma once
// Scene files (FBX, OBJ and the other formats Assimp reads) loaded and
// converted into a glTF document: the node hierarchy without the loader's
// root node, mesh instances sharing one glTF mesh per (mesh list), PBR
// materials with embedded, shared textures, skins and baked animations.
// Side files (material libraries, textures) are looked up only inside the
// model's folder. One conversion per thread; nothing is shared.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tw2/convert3d/convert_types.hpp"
#include "tw2/convert3d/gltf_document.hpp"

struct aiScene;

namespace tw2::convert3d {

// One edge of a polygon as the file drew it (never a triangulation
// diagonal), named by the positions of its two ends.
struct PolygonEdge {
  std::array<float, 3> a, b;
};
// Per mesh of the loaded scene (same index), its polygon edges: each
// unordered pair of end positions once, in the order the faces list them.
using PolygonEdgeLists = std::vector<std::vector<PolygonEdge>>;

// A loaded scene; owns the loader and everything it allocated.
class LoadedScene {
 public:
  ~LoadedScene();
  LoadedScene(LoadedScene&&) noexcept;
  LoadedScene& operator=(LoadedScene&&) noexcept;
  const aiScene& scene() const { return *scene_; }
  // Empty unless the load was asked to keep polygon edges.
  const PolygonEdgeLists& polygon_edges() const { return edges_; }

 private:
  friend std::expected<LoadedScene, ConvertError> load_scene(const std::filesystem::path&, ConversionProgress*, bool);
  LoadedScene();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const aiScene* scene_ = nullptr;
  PolygonEdgeLists edges_;
};

// Loads with triangulation and merged vertices. With a progress object the
// load reports its fraction and can be cancelled (Cancelled, not Load).
// With `keep_polygon_edges` the polygons' outlines are recorded before they
// are triangulated (the triangles and vertices are the same either way).
std::expected<LoadedScene, ConvertError> load_scene(const std::filesystem::path& path, ConversionProgress* progress,
                                                    bool keep_polygon_edges = false);

// Display names of the scene's animations: the name, or "Take {n}".
std::vector<std::string> scene_animation_names(const aiScene& scene);

std::uint64_t scene_triangle_count(const aiScene& scene);

// Fills `doc` with the scene. On any error `doc` is left empty and only the
// error is returned: no part of a failed conversion reaches the caller.
std::expected<void, ConvertError> convert_fbx_scene(GltfDocument& doc, const aiScene& scene, const ConvertOptions& options,
                                                ConversionProgress* progress, const std::filesystem::path& base_folder,
                                                std::uint64_t triangles_total,
                                                const PolygonEdgeLists* polygon_edges = nullptr);

}  // namespace tw2::convert3d
