#pragma once
// 3D models and OpenVDB volumes. Models are rendered by the worker pool when
// it exists and succeeds, else by the f3d renderer of the tools folder; glTF,
// FBX and OBJ are converted to GLB first (the unconverted file when that
// fails, unless for a file reference outside the model's folder: that fails
// the extraction), LAS/LAZ point clouds always. Volumes are rendered by f3d directly,
// with the grid and options chosen from the file's header. The render request
// builder, the environment-map look-up and the f3d command line are shared
// with the Spine extractor.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"

namespace tw2::file_metadata {

inline constexpr std::chrono::seconds kModelRenderTimeout{120};

// {"src", "out", "size"[, "hdri"]} through the pool, 120 s.
std::expected<void, ExtractError> render_model_request(ThumbnailWorkerPool& pool, const std::filesystem::path& source,
                                                       const std::filesystem::path& output, std::uint32_t size,
                                                       const std::optional<std::filesystem::path>& environment_map);

// "venice_sunset_1k.hdr" of the tools folder when it exists.
std::optional<std::filesystem::path> find_environment_map(const std::filesystem::path& tools_folder);

// The input, "--output=", "--resolution=N,N", the eleven fixed options and
// "--hdri-file=" when an environment map is given.
std::vector<std::string> f3d_arguments(const std::filesystem::path& input, const std::filesystem::path& output,
                                       std::uint32_t size,
                                       const std::optional<std::filesystem::path>& environment_map);

enum class VdbGridClass { FogVolume, LevelSet, Other };
struct VdbGridInfo {
  std::string name, type;
  VdbGridClass grid_class = VdbGridClass::Other;
  std::optional<std::pair<std::array<std::int32_t, 3>, std::array<std::int32_t, 3>>> bbox;  // min, max
};
// The grids an OpenVDB file's header describes (every grid with the
// grid-offsets flag, else only the first). Errors: "not an OpenVDB file",
// "unsupported version", "truncated", "too many metadata entries", "too
// many grids", "vec3i metadata has the wrong size", "grid position out of range".
std::expected<std::vector<VdbGridInfo>, std::string> read_vdb_grids(std::span<const std::uint8_t> bytes);

// The f3d options of a volume after the common arguments: "--volume", the
// chosen grid's options, "--coloring-array=<name>", "-D",
// "VDB.downsampling_factor=<x.xxx>"; none when no grid can be shown.
std::optional<std::vector<std::string>> vdb_volume_options(const std::vector<VdbGridInfo>& grids);

class Model3dExtractor final : public FileExtractor {
 public:
  // `tools_folder` holds f3d and the environment map; `pool` may be null.
  Model3dExtractor(std::filesystem::path tools_folder, std::shared_ptr<ThumbnailWorkerPool> pool)
      : tools_folder_(std::move(tools_folder)), pool_(std::move(pool)) {}
  std::vector<std::string> extensions() const override;
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  ExtractResult extract_volume(std::span<const std::uint8_t> content, std::uint32_t edge,
                               std::optional<std::string_view> path) const;
  std::filesystem::path tools_folder_;
  std::shared_ptr<ThumbnailWorkerPool> pool_;
};

}  // namespace tw2::file_metadata
