/*
 * Routes a 3D file by its lower-cased extension either to a path that writes the GLB itself (gltf,
 * glb) or to one that fills a GltfDocument. The document paths meet again at the end, where one
 * shared tail checks for cancellation, reports the write stage and saves the file. Failures travel
 * back as ConvertError values, and the first one ends the conversion. Timings are taken between
 * stages, so the order of the clock reads decides which stage a piece of work is billed to.
 */
#include "tw2/convert3d/convert.hpp"

#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/point_cloud.hpp"
#include "tw2/convert3d/scene.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

#include "file_extension.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A null progress object means the job cannot be cancelled.
bool cancelled(ConversionProgress* p) { return p && p->is_cancelled(); }

// A GLB is already what the preview needs: check its container header and copy it.
// Copying a large file is worth skipping once the caller has given up on it.
std::expected<ConvertOutput, ConvertError> pass_through_glb(const fs::path& input, const fs::path& output,
                                                            ConversionProgress* progress) {
  auto start = Clock::now();
  if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
  auto bytes = read_whole_file(input);
  if (!bytes) return std::unexpected(bytes.error());
  // The chunk is a view into `bytes`, so that buffer must stay alive and unmodified until parsing
  // is done.
  auto json = glb_json_chunk(*bytes);
  if (!json) return std::unexpected(ConvertError::load("not a GLB file (glTF 2.0 binary container expected)"));
  std::vector<std::string> names;
  // Json::parse throws on malformed text; catching it here keeps errors as values for the caller.
  try {
    Json root = Json::parse(json->begin(), json->end());
    if (root.is_object() && root.contains("animations")) names = animation_display_names(root["animations"]);
  } catch (const Json::exception& e) {
    return std::unexpected(ConvertError::load(std::string("glTF JSON parse: ") + e.what()));
  }
  // Last check before the output is touched: a job cancelled up to here leaves any existing output
  // file as it was.
  if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
  auto w = write_file(output, *bytes);
  if (!w) return std::unexpected(w.error());
  // Reading, checking and writing all count as load time; the other two stages stay zero.
  return ConvertOutput{names, Clock::now() - start, {}, {}};
}

}  // namespace

std::expected<ConvertOutput, ConvertError> convert_to_gltf(const fs::path& input, const fs::path& output,
                                                           const ConvertOptions& options, ConversionProgress* progress) {
  std::string ext = extension_lower(input);
  if (ext == "gltf") {
    // Read whole before its first check; a caller gone by then would wait on it for nothing.
    if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
    auto start = Clock::now();
    auto names = repack_gltf(input, output, progress);
    if (!names) return std::unexpected(names.error());
    return ConvertOutput{std::move(*names), Clock::now() - start, {}, {}};
  }
  if (ext == "glb") return pass_through_glb(input, output, progress);

  ConvertOutput out;
  GltfDocument doc;
  if (ext == "las" || ext == "laz") {
    auto start = Clock::now();
    if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
    // Starts equal to `start`, so if the moment is not filled in, load time is zero and everything
    // counts as conversion. With reading done at 30 ms and the document at 50 ms, load is 30 ms
    // and conversion 20 ms.
    Clock::time_point read_done = start;
    auto d = convert_point_cloud(input, progress, &read_done);
    if (!d) return std::unexpected(d.error());
    doc = std::move(*d);
    out.load_time = read_done - start;
    out.convert_time = Clock::now() - read_done;
  } else if (ext == "stl" || ext == "ply") {
    if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
    auto start = Clock::now();
    auto bytes = read_whole_file(input);
    if (!bytes) return std::unexpected(bytes.error());
    auto mesh = ext == "stl" ? read_stl(*bytes) : read_ply(*bytes);
    if (!mesh) return std::unexpected(mesh.error());
    // A binary STL may count zero triangles; its document would have empty
    // views of a buffer that is never written.
    if (mesh->indices.empty()) return std::unexpected(ConvertError{ConvertError::Kind::NoTriangleGeometry, {}});
    auto mid = Clock::now();
    out.load_time = mid - start;
    doc = build_mesh_document(std::move(*mesh), input, options.preview_adjustments);
    out.convert_time = Clock::now() - mid;
  } else {
    auto start = Clock::now();
    auto scene = load_scene(input, progress, options.polygon_edges);
    if (!scene) return std::unexpected(scene.error());
    auto mid = Clock::now();
    out.load_time = mid - start;
    if (progress) {
      progress->report_progress(ConversionStage::Load, 1.0f);
      if (progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
    }
    out.animation_names = scene_animation_names(scene->scene());
    // A bare name such as "model.fbx" has no parent path, so side files are then looked up in the
    // current folder. The edge lists belong to `scene`, which outlives this call.
    auto r = convert_fbx_scene(doc, scene->scene(), options, progress, input.has_parent_path() ? input.parent_path() : ".",
                           scene_triangle_count(scene->scene()), &scene->polygon_edges());
    out.convert_time = Clock::now() - mid;
    if (!r) return std::unexpected(r.error());
  }
  // The write below gets no progress object, so this is the last point where cancelling takes
  // effect.
  if (cancelled(progress)) return std::unexpected(ConvertError::cancelled());
  auto write_start = Clock::now();
  if (progress) progress->report_progress(ConversionStage::Write, 0.0f);
  auto w = finish_document(std::move(doc), output);
  if (!w) return std::unexpected(w.error());
  out.write_time = Clock::now() - write_start;
  return out;
}

}  // namespace tw2::convert3d
