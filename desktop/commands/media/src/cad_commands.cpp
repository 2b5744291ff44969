/*
 * Answers the page's CAD commands: opening a drawing, rendering a view of it to a PNG, sending its
 * geometry and comparing two drawings. A scene key computed from the file ties them together.
 * cad_open loads the drawing and caches the scene under that key; later commands pass key and path
 * to resolve_cad_scene, which takes the cached scene or loads it again if the file still gives the
 * same key. Per-key locks let concurrent requests share one load. Loading, rendering, encoding and
 * comparing run as jobs that the bodies join, so a body blocks until its job is done.
 */
#include "tw2/commands/media/cad_commands.hpp"

#include <bit>
#include <chrono>

#include "tw2/commands/desktop_helpers.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/cad_jobs.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

namespace {

std::string not_issued(const std::string& key) { return "scene key " + key + " is not one cad_open issued"; }

CadSceneCache& scenes(MediaState& state) { return *state.cad_scenes; }

nlohmann::ordered_json drawing_reply(const CadOpenResult& result) { return cad_open_result_json(result); }

}  // namespace

// Turns a key and path back into a scene even when the cache no longer has it. Comparison keys
// come first because they name two drawings and are rebuilt from both; other keys reload one file,
// and only if the file still gives that key, so a page never gets a changed drawing under an old
// key.
std::expected<OpenDrawing, std::string> resolve_cad_scene(MediaState& state, const std::string& key,
                                                          const std::string& path) {
  if (auto split = split_comparison_key(key)) {
    if (auto hit = scenes(state).get(key)) return *hit;
    // The caller gives only the path of the drawing shown; the path of the other one was
    // remembered by open_comparison_scene.
    auto stored = scenes(state).comparison_path(key);
    if (!stored) return std::unexpected("scene key " + key + " was not opened for a comparison; reopen the drawing");
    return open_comparison_scene(state, split->old_part, path, split->new_part, *stored, split->side);
  }
  constexpr std::string_view suffix = "-forced";
  // A forced key is the file's own key plus the suffix: "abc-forced" gives force and the base
  // "abc", and the base is what the recomputed key must equal.
  const bool force = key.size() > 6 && key.ends_with(suffix);
  const std::string base = force ? key.substr(0, key.size() - suffix.size()) : key;
  if (auto hit = scenes(state).get(key)) return *hit;
  auto id = compute_scene_key(path);
  if (!id) return std::unexpected(id.error());
  if (*id != base) return std::unexpected(path + " no longer matches scene key " + key + "; reopen the drawing");
  // cad_open locks the same name, so a reload and an open of one file take turns, and a request
  // that waited for the same key finds its scene in the second lookup.
  auto lock = state.locks->acquire("cad-" + base);
  std::lock_guard held(*lock);
  if (auto hit = scenes(state).get(key)) return *hit;
  auto outcome = spawn_drawing_load_job(state, path, force).join();
  if (!outcome) return std::unexpected(outcome.error());
  // The other outcomes carry no scene to hand out, so they end in one error here.
  if (outcome->kind != DrawingLoadOutcome::Kind::Scene && outcome->kind != DrawingLoadOutcome::Kind::ForcedScene)
    return std::unexpected(std::string("the drawing can no longer be opened"));
  // Stored under the key that was asked for, even when a forced load came back as a plain Scene.
  scenes(state).insert(key, outcome->drawing);
  return outcome->drawing;
}

// The first key and path belong to the drawing that is shown, the second pair to the one it is
// checked against. For the Added side the caller therefore passes the new drawing first.
std::expected<OpenDrawing, std::string> open_comparison_scene(MediaState& state, const std::string& old_key,
                                                              const std::string& old_path, const std::string& new_key,
                                                              const std::string& new_path, ComparisonSide side) {
  const std::string key = comparison_scene_key(old_key, side, new_key);
  // This lock stays held while resolve_cad_scene takes the "cad-" lock of each drawing in turn.
  // Code holding a "cad-" lock must not call in here, or two threads could wait for each other.
  auto lock = state.locks->acquire("cad-changes-" + key);
  std::lock_guard held(*lock);
  if (auto hit = scenes(state).get(key)) return *hit;
  auto old_scene = resolve_cad_scene(state, old_key, old_path);
  if (!old_scene) return std::unexpected(old_scene.error());
  auto new_scene = resolve_cad_scene(state, new_key, new_path);
  if (!new_scene) return std::unexpected(new_scene.error());
  auto compared = spawn_comparison_scene_job(state, *old_scene, *new_scene, side).join();
  if (!compared) return std::unexpected(compared.error());
  // Remembered before the scene is cached, so a key this function caches also has the path needed
  // to rebuild it later.
  scenes(state).remember_comparison_path(key, new_path);
  scenes(state).insert(key, *compared);
  return *compared;
}

namespace {

CommandResult cad_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// A drawing path from the page: inside an open project, the data folder or a
// picked file.
std::expected<std::string, json> page_drawing_path(MediaState& state, const CommandArgs& a, std::string_view key) {
  auto path = dispatch::read_string(a, key);
  if (!path) return std::unexpected(path.error());
  auto confined = confine_page_path(state, *path);
  if (!confined) return std::unexpected(json(confined.error()));
  return *path;
}

CommandResult cad_open(MediaState& state, const CommandArgs& a) {
  auto path = page_drawing_path(state, a, "path");
  if (!path) return std::unexpected(path.error());
  auto force_arg = dispatch::read_opt_bool(a, "force");
  if (!force_arg) return std::unexpected(force_arg.error());
  const bool force = force_arg->value_or(false);
  auto id = compute_scene_key(*path);
  if (!id) return cad_fail(log_drawing_open_failure(*path, id.error()));
  const std::string forced_id = *id + "-forced";
  // Ordered, so a cached scene's record keeps its keys' order.
  auto lookup = [&]() -> std::optional<nlohmann::ordered_json> {
    // A plain scene also satisfies a forced request, since force changes the outcome only where a
    // normal load would fall back to the embedded preview.
    if (auto hit = scenes(state).get(*id)) return drawing_reply(open_record_for_scene(*id, *hit));
    // A forced scene goes only to callers that asked for force; others load the file again and get
    // the preview answer.
    if (force)
      if (auto hit = scenes(state).get(forced_id)) return drawing_reply(open_record_for_scene(forced_id, *hit));
    return std::nullopt;
  };
  if (auto hit = lookup()) return *hit;
  auto lock = state.locks->acquire("cad-" + *id);
  std::lock_guard held(*lock);
  if (auto hit = lookup()) return *hit;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = spawn_drawing_load_job(state, *path, force).join();
  if (!outcome) return cad_fail(outcome.error());
  using Kind = DrawingLoadOutcome::Kind;
  switch (outcome->kind) {
    case Kind::Scene:
    case Kind::ForcedScene: {
      // The key records how the scene was really obtained: force on a drawing that loads normally
      // still gives the plain key.
      const std::string key = outcome->kind == Kind::ForcedScene ? forced_id : *id;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      logging::log(logging::Level::Debug, "app", "cad: drawing opened",
                   {{"file", *path},
                    {"forced", force},
                    {"primitives", static_cast<std::uint64_t>(outcome->drawing.scene->primitives.size())},
                    {"ms", static_cast<std::uint64_t>(ms.count())}});
      scenes(state).insert(key, outcome->drawing);
      return drawing_reply(open_record_for_scene(key, outcome->drawing));
    }
    // Preview and too-large outcomes are successful replies, not errors. They are not cached, so
    // opening the file again repeats the load.
    case Kind::EmbeddedPreview:
      return drawing_reply(
          open_record_without_scene(outcome->too_large ? "autocad-preview-too-large" : "autocad-preview"));
    case Kind::TooLarge: return drawing_reply(open_record_without_scene("too-large"));
    case Kind::Failed: break;
  }
  return cad_fail(log_drawing_open_failure(*path, outcome->message));
}

// Integers and fractions both pass. The value stays a double here; cad_render_view narrows it to
// float.
std::expected<double, json> read_number(const CommandArgs& a, std::string_view key) {
  const json* v = a.get(key);
  if (!v) return std::unexpected(dispatch::arg_error(a, key, "missing value"));
  if (!v->is_number()) return std::unexpected(dispatch::arg_error(a, key, dispatch::type_error_text(*v, "f32")));
  return v->get<double>();
}

std::expected<std::uint32_t, json> read_u32(const CommandArgs& a, std::string_view key) {
  const json* v = a.get(key);
  if (!v) return std::unexpected(dispatch::arg_error(a, key, "missing value"));
  // An integer out of range is a wrong value, not a wrong type.
  if (auto fault = dispatch::unsigned_fault(*v, UINT32_MAX, "u32"))
    return std::unexpected(dispatch::arg_error(a, key, *fault));
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Hashes the view, size and ratio behind the scene key, so a file that already has this name can
// stand for the render. Numbers enter by bit pattern: 0.0 and -0.0, or a view with its corners
// swapped, give different names.
std::string render_file_name(const std::string& key, const cad::ViewRect& view, std::uint32_t width,
                             std::uint32_t height, float ratio) {
  SipHasher h;
  for (double v : {view.min_x, view.min_y, view.max_x, view.max_y}) h.write_u64(std::bit_cast<std::uint64_t>(v));
  h.write_u32(width);
  h.write_u32(height);
  h.write_u32(std::bit_cast<std::uint32_t>(ratio));
  return key + "-" + key_text(h.finish()) + ".png";
}

// Replies with the path of a PNG, or with null when a newer request for the same key overtook this
// one while it waited for a render slot.
CommandResult cad_render_view(MediaState& state, const CommandArgs& a) {
  auto key = dispatch::read_string(a, "sceneKey");
  if (!key) return std::unexpected(key.error());
  auto path = page_drawing_path(state, a, "path");
  if (!path) return std::unexpected(path.error());
  const json* view_value = a.get("view");
  if (!view_value) return std::unexpected(dispatch::arg_error(a, "view", "missing value"));
  if (!view_value->is_array()) return std::unexpected(dispatch::arg_error(a, "view", dispatch::type_error_text(*view_value, "an array of length 4")));
  // Checked before the loop, which reads exactly four elements.
  if (view_value->size() != 4)
    return std::unexpected(dispatch::arg_error(a, "view", "invalid length " + std::to_string(view_value->size()) + ", expected an array of length 4"));
  double v[4];
  for (int i = 0; i < 4; ++i) {
    if (!(*view_value)[i].is_number()) return std::unexpected(dispatch::arg_error(a, "view", dispatch::type_error_text((*view_value)[i], "f64")));
    v[i] = (*view_value)[i].get<double>();
  }
  auto width = read_u32(a, "width");
  if (!width) return std::unexpected(width.error());
  auto height = read_u32(a, "height");
  if (!height) return std::unexpected(height.error());
  auto ratio = read_number(a, "pixelRatio");
  if (!ratio) return std::unexpected(ratio.error());
  auto caller = dispatch::read_string(a, "caller");
  if (!caller) return std::unexpected(caller.error());

  // Each side may reach 8192, but the area stops at 16777216: 8192 x 2048 is accepted, 8192 x 2049
  // is not.
  if (*width < 1 || *width > 8192 || *height < 1 || *height > 8192 || std::uint64_t(*width) * *height > 16777216)
    return cad_fail("frame size " + std::to_string(*width) + " x " + std::to_string(*height) + " is out of range");
  // The key becomes the start of a file name below, so it is checked before a path is built from
  // it.
  if (!is_valid_scene_key(*key)) return cad_fail(not_issued(*key));
  // Taken before the wait for a slot, so a later request for this key makes this one stale while
  // it queues.
  const std::uint64_t generation = scenes(state).next_render_generation(*key);
  auto folder = create_cache_folder(state.data_dir / "conversions" / "cad-frames", kCadFramesBytes);
  if (!folder) return cad_fail(folder.error());
  const cad::ViewRect view{v[0], v[1], v[2], v[3]};
  const float pixel_ratio = static_cast<float>(*ratio);
  const std::string name = render_file_name(*key, view, *width, *height, pixel_ratio);
  const fs::path final_path = folder->path / name;
  std::error_code ec;
  // A finished frame is answered without resolving the scene, so it costs neither a load nor a
  // render slot.
  if (fs::exists(final_path, ec)) {
    // Reuse keeps the file young for the trimming.
    touch_file(folder->path, name);
    return json(path_text(final_path));
  }
  auto scene = resolve_cad_scene(state, *key, *path);
  if (!scene) return cad_fail(scene.error());
  auto permit = state.cad_render_slots->acquire();
  if (!permit) return cad_fail(permit.error());
  // Asked only once the slot is held: of several requests queued for one key, the older ones stop
  // here instead of rendering.
  if (!scenes(state).is_latest_render(*key, generation)) return json(nullptr);
  ViewRenderJob job;
  job.final_path = final_path;
  // The unique part keeps two jobs for the same frame from writing one temporary file: "k.png"
  // becomes "k.<uuid>.tmp.png". It lies beside the final file, so the closing rename stays in one
  // folder.
  job.temp_path = folder->path / (name.substr(0, name.size() - 4) + "." + vcs::new_uuid_v4() + ".tmp.png");
  job.scene = scene->scene;
  job.view = view;
  job.width = *width;
  job.height = *height;
  job.pixel_ratio = pixel_ratio;
  const fs::path temp_path = job.temp_path;
  auto rendered = spawn_view_render_job(state, std::move(job)).join();
  // Folds two layers into one result: the outer error is the job's own failure, the inner one the
  // render's.
  std::expected<void, std::string> result = rendered ? *rendered : std::unexpected(rendered.error());
  if (!result) {
    // render_view_to_file can return with the temporary file still there when writing fails, so it
    // is removed here; a file that is already gone does no harm.
    fs::remove(temp_path, ec);
    return cad_fail(result.error());
  }
  // Runs at counts 0, 16, 32 and so on, so the first render trims too. The result is dropped
  // because the frame is already in place.
  if (state.cad_renders->fetch_add(1) % 16 == 0) (void)spawn_render_pruning_job(state, *folder).join();
  return json(path_text(final_path));
}

CommandResult cad_geometry(MediaState& state, const CommandArgs& a) {
  auto key = dispatch::read_string(a, "sceneKey");
  if (!key) return std::unexpected(key.error());
  auto path = page_drawing_path(state, a, "path");
  if (!path) return std::unexpected(path.error());
  if (!is_valid_scene_key(*key)) return cad_fail(not_issued(*key));
  auto scene = resolve_cad_scene(state, *key, *path);
  if (!scene) return cad_fail(scene.error());
  // The job holds its own shared pointer, so the scene lives until it is encoded even if the cache
  // lets it go.
  auto bytes = spawn_blocking_job(state, [scene = scene->scene] { return encode_scene_geometry(*scene); }).join();
  if (!bytes) return cad_fail(bytes.error());
  // The bytes travel as one binary value, not as JSON numbers.
  return json::binary(std::move(*bytes));
}

CommandResult cad_open_changes(MediaState& state, const CommandArgs& a) {
  auto old_key = dispatch::read_string(a, "oldKey");
  if (!old_key) return std::unexpected(old_key.error());
  auto old_path = page_drawing_path(state, a, "oldPath");
  if (!old_path) return std::unexpected(old_path.error());
  auto new_key = dispatch::read_string(a, "newKey");
  if (!new_key) return std::unexpected(new_key.error());
  auto new_path = page_drawing_path(state, a, "newPath");
  if (!new_path) return std::unexpected(new_path.error());
  // Both keys must name single drawings; a comparison key is refused, so comparisons do not nest.
  for (const auto* k : {&*old_key, &*new_key})
    if (!is_plain_scene_key(*k) || split_comparison_key(*k)) return cad_fail(not_issued(*k));
  // Two one-sided comparisons: old against new highlights what is gone, then new against old
  // highlights what was added. If the second fails, the command fails although the first result
  // stays cached.
  auto removed = open_comparison_scene(state, *old_key, *old_path, *new_key, *new_path, ComparisonSide::Removed);
  if (!removed) return cad_fail(removed.error());
  auto added = open_comparison_scene(state, *new_key, *new_path, *old_key, *old_path, ComparisonSide::Added);
  if (!added) return cad_fail(added.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::string old_scene = comparison_scene_key(*old_key, ComparisonSide::Removed, *new_key);
  const std::string new_scene = comparison_scene_key(*new_key, ComparisonSide::Added, *old_key);
  out["old"] = drawing_reply(open_record_for_scene(old_scene, *removed));
  out["new"] = drawing_reply(open_record_for_scene(new_scene, *added));
  return out;
}

}  // namespace

void install_cad_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  // Must come before the bodies are set, as scenes() dereferences this pointer unchecked. A cache
  // already in the state is kept.
  if (!state->cad_scenes) state->cad_scenes = std::make_shared<CadSceneCache>();
  // The bodies wait for per-key locks and render slots and join their jobs:
  // all of that happens on the blocking pool, never on a runtime worker.
  set_blocking_body(d, "cad_open", state, [state](const CommandArgs& a) { return cad_open(*state, a); });
  set_blocking_body(d, "cad_render_view", state, [state](const CommandArgs& a) { return cad_render_view(*state, a); });
  set_blocking_body(d, "cad_geometry", state, [state](const CommandArgs& a) { return cad_geometry(*state, a); });
  set_blocking_body(d, "cad_open_changes", state, [state](const CommandArgs& a) { return cad_open_changes(*state, a); });
}

}  // namespace tw2::commands::media
