#pragma once
// The blocking work behind the drawing views: reading a drawing into a
// scene, rendering a view of a scene to a PNG file, encoding a scene's
// geometry for the page, and computing one side of a comparison of two
// scenes. Pure functions of their inputs (apart from the files they read
// and write); scenes are shared read-only, so any number may run at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/cad/rasterise.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/cad_scene_cache.hpp"
#include "tw2/commands/media/media_paths.hpp"

namespace tw2::commands::media {

struct DrawingLoadOutcome {
  enum class Kind { Scene, ForcedScene, EmbeddedPreview, TooLarge, Failed };
  Kind kind = Kind::Failed;
  OpenDrawing drawing;     // Scene, ForcedScene
  bool too_large = false;  // EmbeddedPreview
  std::string message;     // Failed
};

// DWG and DXF drawings (a DWG with an embedded preview and a poor scene
// offers the preview unless `force`), KiCad schematics and boards, EAGLE
// schematics and Gerber boards and layers.
// Failures: "read {path}: {error}", the reader's text, "nothing to draw in
// model space", "nothing to draw", "panicked". EAGLE schematics, Gerber jobs
// and single Gerber or drill files are drawn as electronics_scenes.hpp says.
DrawingLoadOutcome render_drawing_by_extension(const std::filesystem::path& path, bool force);

struct ViewRenderJob {
  std::filesystem::path temp_path, final_path;
  std::shared_ptr<const cad::CadScene> scene;
  cad::ViewRect view;  // ordered by the job
  std::uint32_t width = 0, height = 0;
  float pixel_ratio = 1;
};
// Renders, encodes PNG, writes the temporary file and moves it into place
// (an existing final file wins). Errors: "empty frame", the PNG encoder's
// text, the system's text.
std::expected<void, std::string> render_view_to_file(const ViewRenderJob& job);

// The "TWCG" geometry buffer, version 2: header, shared style records,
// groups, origins, bounds, style indices, verb and point offsets, points,
// verbs; every f64 array 8-byte aligned.
std::vector<std::uint8_t> encode_scene_geometry(const cad::CadScene& scene);

// Fingerprint of a primitive on the tolerance grid: paint, erase flag,
// colour, layer name (ASCII case ignored), group opacity and geometry.
std::uint64_t primitive_fingerprint(const cad::CadScene& scene, const cad::ScenePrimitive& primitive, double tolerance);
// A's primitives with those not in B highlighted (green added, red removed)
// and the others faded towards the background; unmatched erase primitives
// gain a 1.5 px outline on top.
OpenDrawing compare_scenes(const OpenDrawing& a, const OpenDrawing& b, bool added);

// The launchers of the drawing views' blocking jobs: each takes its job's
// inputs by value, starts the job on the blocking pool and returns the handle
// the command joins (a failed join is the task failure's text).
JoinHandle<DrawingLoadOutcome> spawn_drawing_load_job(const MediaState& state, std::filesystem::path path, bool force);
JoinHandle<std::expected<void, std::string>> spawn_view_render_job(const MediaState& state, ViewRenderJob job);
JoinHandle<OpenDrawing> spawn_comparison_scene_job(const MediaState& state, OpenDrawing old_scene,
                                                   OpenDrawing new_scene, ComparisonSide side);
// Trims the "cad-frames" folder to its ceiling.
JoinHandle<void> spawn_render_pruning_job(const MediaState& state, CacheFolder folder);

}  // namespace tw2::commands::media
