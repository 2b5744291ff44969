/*
 * Converts 3D models to GLB files for preview, either as a whole with a list of animation names or
 * for one named animation. Both commands share one path: read the arguments, derive the key, look
 * in the cache, wait for the key's lock and a conversion slot, convert into a temporary file and
 * rename it into place. A third command cancels a conversion by its request id, which works during
 * the waits too because the request is registered before them. Cancelled requests answer null
 * instead of an error.
 */
#include "tw2/commands/media/three_d_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <chrono>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/commands/media/three_d_tasks.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time, so the difference cannot go
// negative.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

CommandResult fail(std::string text) { return std::unexpected(json(std::move(text))); }

// The manifest replaces an earlier one whole: a crash mid-write leaves the
// old manifest or none, never a torn one (a torn one would read as a miss,
// but a missing one says the same more cheaply).
std::expected<void, std::string> write_manifest(const fs::path& manifest, const std::vector<std::string>& names,
                                                const std::string& request_id) {
  // The temporary file lies beside the manifest, so the rename stays within one file system, and
  // the request id keeps concurrent writers apart.
  fs::path tmp = manifest;
  tmp += "." + request_id + ".tmp.json";
  const std::string text = json(names).dump();
  if (auto written = write_file_bytes(tmp, text.data(), text.size()); !written) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(written.error());
  }
  std::error_code ec;
  fs::rename(tmp, manifest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

// The animation is set whenever anim is true; log_fields and prepare dereference it on that
// condition alone.
struct Request {
  bool anim = false;
  std::string rel_path, request_id;
  std::optional<std::string> animation;
  fs::path source;
};

std::vector<logging::Field> log_fields(const Request& r) {
  std::vector<logging::Field> fields{{"file", r.rel_path}};
  if (r.anim) fields.push_back({"animation", *r.animation});
  return fields;
}

void log_line(logging::Level level, std::string_view message, std::vector<logging::Field> fields) {
  fields.insert(fields.begin(), logging::Field{"message", logging::DebugText{std::string(message)}});
  logging::emit(logging::Event{level, "app", fields});
}

CommandResult prepare(MediaState& state, const CommandArgs& a, bool anim) {
  Request r;
  r.anim = anim;
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto rel = dispatch::read_string(a, "relPath");
  if (!rel) return std::unexpected(rel.error());
  r.rel_path = *rel;
  if (anim) {
    auto name = dispatch::read_string(a, "animation");
    if (!name) return std::unexpected(name.error());
    r.animation = *name;
  }
  auto request = dispatch::read_uuid(a, "requestId");
  if (!request) return std::unexpected(request.error());
  r.request_id = *request;
  auto abs = dispatch::read_opt_string(a, "absPath");
  if (!abs) return std::unexpected(abs.error());

  // From here on the disk is touched; the arguments have all been read and checked by now.
  auto source = preview_source_path(state, *project, r.rel_path, *abs);
  if (!source) return fail(source.error());
  r.source = *source;
  auto key = three_d_cache_key(r.source, r.animation);
  if (!key) return fail(key.error());
  auto folder = create_cache_folder(state.data_dir / "conversions", kThreeDCacheBytes);
  if (!folder) return fail(folder.error());
  // The kind is part of the file name, so the static and the animated result of a source do not
  // share a file.
  const std::string kind = anim ? "anim" : "static";
  const fs::path glb = folder->path / (*key + "-" + kind + ".glb");
  const fs::path manifest = folder->path / (*key + "-manifest.json");

  // Builds the reply from the cache or gives none. An animation needs only its GLB, while a static
  // preview also needs the manifest, which holds the animation names.
  auto cached = [&]() -> std::optional<nlohmann::ordered_json> {
    if (anim) {
      std::error_code ec;
      if (!fs::exists(glb, ec) || ec) return std::nullopt;
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      out["glb_path"] = path_text(glb);
      out["glb_bytes"] = file_size_or_zero(glb);
      return out;
    }
    auto hit = read_cached_glb(glb, manifest);
    if (!hit) return std::nullopt;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["glb_path"] = hit->glb_path;
    out["animations"] = hit->animations;
    out["glb_bytes"] = hit->glb_bytes;
    return out;
  };
  // A look before any lock, so a hit neither queues nor takes a slot.
  if (auto hit = cached()) {
    log_line(logging::Level::Debug, "3d preview cache hit", log_fields(r));
    return *hit;
  }

  // Taken before the lock and the slot, so queued_ms covers both waits and total_ms adds the
  // conversion.
  const auto start = Clock::now();
  const fs::path tmp = folder->path / temp_glb_name(*key, kind, r.request_id);
  // Registered before the waits, so that a cancel also reaches a request that is still queued.
  auto registration = command_helpers::register_conversion_cancel_flag(*state.cancels, r.request_id);
  // One lock per key and kind: equal requests run one after the other, while others are held back
  // only by the slots.
  auto key_lock = state.locks->acquire(*key + "-" + kind);
  std::unique_lock held(*key_lock);
  // The request that held the lock before may have made this very file, in which case no second
  // conversion is needed.
  if (auto hit = cached()) {
    log_line(logging::Level::Debug, "3d preview conversion coalesced", log_fields(r));
    return *hit;
  }
  // Taken after the key's lock, so a request waiting for an equal one does not occupy a slot
  // meanwhile.
  auto slot = state.three_d_slots->acquire();
  if (!slot) return fail(slot.error());
  const std::uint64_t queued_ms = ms_since(start);
  // A request cancelled while queued stops here, before a temporary file exists.
  if (registration->cancelled()) return json(nullptr);

  ThreeDTaskInput input;
  input.source = r.source;
  input.output = tmp;
  input.usd_dir = state.usd_dir;
  input.native = is_native_3d_format(r.rel_path);  // the relative name decides, even with `absPath`
  input.emitter = state.emit;
  input.cancel = registration->flag();
  input.request_id = r.request_id;
  std::expected<std::vector<std::string>, std::string> result;
  std::error_code ignored;
  // A job that ends abnormally may already have written its output.
  try {
    result = anim ? three_d_convert_anim_task(input, *r.animation) : three_d_prepare_task(input);
  } catch (const std::exception& e) {
    fs::remove(tmp, ignored);
    return fail(std::string("the conversion task failed: ") + e.what());
  } catch (...) {
    fs::remove(tmp, ignored);
    return fail("the conversion task failed");
  }

  // Checked before the result, so a conversion that failed because it was cancelled answers null
  // and not its error. A finished output is dropped as well.
  if (registration->cancelled()) {
    fs::remove(tmp, ignored);
    return json(nullptr);
  }
  if (!result) {
    fs::remove(tmp, ignored);
    return fail(result.error());
  }
  // Take names come from the file byte for byte; the manifest and the reply
  // are JSON text, which a stray Latin-1 byte would make unwritable.
  for (auto& name : *result) name = dispatch::lossy_text(name);
  std::error_code ec;
  // A GLB can be present although the lookup missed, for instance when only its manifest was lost.
  // The existing file stays and the new output is dropped.
  if (fs::exists(glb, ec)) {
    fs::remove(tmp, ignored);
  } else {
    fs::rename(tmp, glb, ec);
    if (ec) {
      fs::remove(tmp, ignored);
      return fail(ec.message());
    }
  }
  // The manifest comes after the GLB, since a static hit needs both. If the process stops in
  // between, the next request sees a miss, converts again and writes the manifest.
  if (!anim) {
    auto written = write_manifest(manifest, *result, r.request_id);
    if (!written) return fail(written.error());
  }
  // The slot and the registration are given up before trimming, so other conversions need not wait
  // for the clean-up. The key's lock is held until the return.
  slot->release();
  registration.reset();
  trim_cache_folder(*folder);
  const std::uint64_t bytes = file_size_or_zero(glb);
  auto fields = std::vector<logging::Field>{{"file", r.rel_path}, {"kind", kind}};
  if (anim) fields.push_back({"animation", *r.animation});
  fields.push_back({"queued_ms", queued_ms});
  fields.push_back({"total_ms", ms_since(start)});
  fields.push_back({"glb_bytes", bytes});
  log_line(logging::Level::Info, "3d preview converted", std::move(fields));

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["glb_path"] = path_text(glb);
  // The fields and their order match those of a cached reply, so the caller cannot tell the two
  // apart.
  if (!anim) out["animations"] = *result;
  out["glb_bytes"] = bytes;
  return out;
}

}  // namespace

void install_three_d_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  // Both commands run on the blocking pool, because they wait for locks and slots and then
  // convert.
  set_blocking_body(d, "three_d_prepare", state, [state](const CommandArgs& a) { return prepare(*state, a, false); });
  set_blocking_body(d, "three_d_convert_anim", state, [state](const CommandArgs& a) { return prepare(*state, a, true); });
  // Set as a plain body, so a cancel does not need a thread of the pool that waiting conversions
  // may fill.
  d.set_body("three_d_cancel", [state](const CommandArgs& a) -> CommandResult {
    auto request = dispatch::read_uuid(a, "requestId");
    if (!request) return std::unexpected(request.error());
    command_helpers::cancel_conversion(*state->cancels, *request);
    return json(nullptr);
  });
}

}  // namespace tw2::commands::media
