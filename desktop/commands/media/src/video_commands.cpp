/*
 * Serves the video commands: making a playable copy (proxy) of a video, finding or choosing
 * ffmpeg, and rendering poster images. Arguments are checked first, and the handlers then share
 * one MediaState with its cancel flags, locks, slots and ffmpeg detection. video_prepare goes from
 * cache lookup through a per-video lock and a conversion slot to the ffmpeg job, and video_cancel
 * reaches that job by its request id. Expected obstacles such as a missing ffmpeg come back as a
 * normal reply with a status, while real failures are errors holding a JSON string.
 */
#include "tw2/commands/media/video_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <variant>

#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/media/ffmpeg_detection.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using Clock = std::chrono::steady_clock;
namespace ff = file_metadata::ffmpeg;

// A cause that is a plain system error code is reported as a storage failure; the other causes
// already carry their own wording.
std::string video_error_text(const ff::PlaybackError& error) {
  if (const auto* io = std::get_if<std::error_code>(&error.cause))
    return "could not store the converted video: " + io->message();
  return error.text();
}

namespace {

CommandResult video_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// Builds a successful reply, so the caller must look at "status" to learn that no video came back.
nlohmann::ordered_json status_only(std::string_view status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status;
  return out;
}

fs::path settings_file(const MediaState& state) { return state.data_dir / std::string(settings::kApplicationIniName); }

// Transcodes `source` into "{key}.mp4" or "{key}.webm" of `folder`, telling
// the windows its progress under `request_id`.
ff::PlaybackOutcome run_video_proxy_job(const MediaState& state, const std::string& request_id,
                                        std::shared_ptr<std::atomic<bool>> cancel,
                                        std::shared_ptr<const ff::FfmpegInfo> ffmpeg,
                                        std::optional<ff::ContainerPreference> preference, const fs::path& source,
                                        const fs::path& folder, const std::string& key,
                                        std::optional<double> duration_s) {
  ff::PlaybackRequest request;
  request.ffmpeg = std::move(ffmpeg);
  request.source = source;
  request.output_folder = folder;
  // The key becomes the file name without extension, which is how find_cached_video_proxy can find
  // the result under the same key later.
  request.stem = key;
  request.preference = preference;
  request.duration = duration_s;
  request.unique_id = vcs::new_uuid_v4();
  request.request_id = request_id;
  request.cancel = std::move(cancel);
  request.emit = state.emit;
  return ff::convert_video_for_playback(request);
}

// A proxy moved out of the way of a forced conversion: put back unless the
// conversion made a new one (a ".tmp." name, so neither lookup nor trimming
// sees it meanwhile).
class ProxySetAside {
 public:
  // For key "k" the file "k.mp4" becomes "k.<uuid>.tmp.old.mp4". The fresh id keeps the new name
  // from meeting one left by another run.
  ProxySetAside(const fs::path& folder, const std::string& key, const char* extension)
      : home_(folder / (key + extension)), aside_(folder / (key + "." + vcs::new_uuid_v4() + ".tmp.old" + extension)) {
    std::error_code ec;
    fs::rename(home_, aside_, ec);
    // Usually there was simply no old proxy. The empty path tells the destructor that nothing was
    // moved and nothing must be put back.
    if (ec) aside_.clear();
  }
  ProxySetAside(const ProxySetAside&) = delete;
  ProxySetAside& operator=(const ProxySetAside&) = delete;
  // Runs on every way out, exceptions included, so a failed or cancelled conversion gets its old
  // proxy back. The error codes are ignored because a destructor must not throw.
  ~ProxySetAside() {
    if (aside_.empty()) return;
    std::error_code ignored;
    if (replaced_) fs::remove(aside_, ignored);
    else fs::rename(aside_, home_, ignored);
  }
  void replaced() { replaced_ = true; }

 private:
  fs::path home_;
  fs::path aside_;
  bool replaced_ = false;
};

// Without force a cached proxy is returned at once; otherwise the checks for ffmpeg and size come
// before any waiting. With force both the cache and the size limit are passed over, but ffmpeg is
// still required.
CommandResult video_prepare(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto rel = dispatch::read_string(a, "relPath");
  if (!rel) return std::unexpected(rel.error());
  auto request = dispatch::read_uuid(a, "requestId");
  if (!request) return std::unexpected(request.error());
  auto abs = dispatch::read_opt_string(a, "absPath");
  if (!abs) return std::unexpected(abs.error());
  auto force = dispatch::read_bool(a, "force");
  if (!force) return std::unexpected(force.error());
  std::optional<double> duration;
  // A missing or null duration means it is not known and is no error. Integers and floats are both
  // accepted; another type gives an argument error.
  if (const json* d = a.get("durationS"); d && !d->is_null()) {
    if (!d->is_number()) return std::unexpected(dispatch::arg_error(a, "durationS", dispatch::type_error_text(*d, "f64")));
    duration = d->get<double>();
  }
  auto prefer = dispatch::read_opt_string(a, "prefer");
  if (!prefer) return std::unexpected(prefer.error());

  // Registered before the waits for the lock and the slot, so a request still in the queue can be
  // cancelled as well.
  auto registration = command_helpers::register_conversion_cancel_flag(*state.cancels, *request);
  auto source = preview_source_path(state, *project, *rel, *abs);
  if (!source) return video_fail(source.error());
  struct stat st {};
  // A missing, empty or non-regular source is a status, not an error. stat follows symbolic links,
  // so a link to a regular file passes.
  if (::stat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return status_only("unavailable");
  SipHasher h;
  // The key covers path, size and modification time in whole seconds, so an edited video gets a
  // new key and its old proxy is no longer found. Changing the values written here or their order
  // orphans the proxies already stored.
  h.write_u32(1);
  h.write_path(source->native());
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  // Times before 1970 are negative and would turn into huge unsigned numbers, so they count as 0.
  h.write_u64(st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  const std::string key = key_text(h.finish());
  const fs::path folder = state.data_dir / "conversions" / "video";
  const auto preference = video_preference(*prefer);
  auto cached = find_cached_video_proxy(folder, key, preference);
  ff::FfmpegDiscovery ffmpeg;
  // Detection is skipped when a cached proxy will answer. ffmpeg.info is then null, which is fine
  // only because that reply is sent before info is used.
  if (*force || !cached) ffmpeg = state.ffmpeg->current(settings_file(state), false);
  const auto mb = settings::load_application_settings(settings_file(state)).video_auto_convert_max_mb.value_or(500);
  // The setting is in MiB: the default of 500 gives 524288000 bytes. From 2^44 on, the product
  // with 2^20 would overflow 64 bits, so the limit becomes the largest value instead.
  const std::uint64_t limit = mb >= (1ull << 44) ? UINT64_MAX : mb * 1048576ull;
  if (!*force) {
    // Comes before the ffmpeg and size checks, so an existing proxy still plays after ffmpeg is
    // gone or the limit has been lowered.
    if (cached) return video_proxy_reply(cached->path, cached->size);
    if (!ffmpeg.info) return status_only("needs_ffmpeg");
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
      nlohmann::ordered_json out = status_only("too_large");
      out["limit_bytes"] = limit;
      return out;
    }
  } else if (!ffmpeg.info) {
    return status_only("needs_ffmpeg");
  }

  const auto start = Clock::now();
  // Two requests for the same video take turns here. The lock comes before the slot, so a request
  // that waits for its twin does not use up a conversion slot.
  auto key_lock = state.locks->acquire("video-" + key);
  std::unique_lock held(*key_lock);
  // The request that held the lock before may have made this very proxy, so the lookup is
  // repeated. A forced request skips it and converts again.
  if (!*force)
    if (auto again = find_cached_video_proxy(folder, key, preference)) return video_proxy_reply(again->path, again->size);
  auto slot = state.video_slots->acquire();
  if (!slot) return video_fail(slot.error());
  // Both waits above can be long, so a cancel that arrived meanwhile is honoured before anything
  // is created or moved.
  if (registration->cancelled()) return status_only("cancelled");
  auto made = create_cache_folder(folder, kVideoCacheBytes);
  if (!made) return video_fail(made.error());
  const auto container = ff::parse_container_preference(prefer->value_or(""));
  const ff::VideoEncoderChoice& choice = ff::choose_video_encoder(ffmpeg.info->encoders, container);
  const std::string encoder(choice.encoder->name);
  // The conversion keeps a proxy it finds in place, so a forced one moves it
  // aside first; only a new proxy replaces it.
  std::optional<ProxySetAside> set_aside;
  // The extension must match the container the chosen encoder writes, or the wrong file would be
  // moved. As set_aside is declared after held, it is destroyed first, so the old proxy is put
  // back while the lock is still held.
  if (*force) set_aside.emplace(folder, key, choice.encoder->webm ? ".webm" : ".mp4");
  ff::PlaybackOutcome outcome;
  try {
    outcome = run_video_proxy_job(state, *request, registration->flag(), ffmpeg.info, container, *source, folder, key,
                                  duration);
  } catch (const std::exception& e) {
    return video_fail(std::string("the video task failed: ") + e.what());
  }
  registration.reset();
  if (!outcome) {
    const std::string error = video_error_text(outcome.error());
    logging::log(logging::Level::Warn, "app", "video proxy conversion failed",
                 {{"file", *rel}, {"encoder", encoder}, {"error", error}});
    // A vanished ffmpeg is looked for again next time.
    if (const auto* run = std::get_if<ff::FfmpegRunError>(&outcome.error().cause);
        run && run->kind == ff::FfmpegRunError::Kind::SpawnFailed)
      state.ffmpeg->clear();
    return video_fail(error);
  }
  // A cancelled run is a successful outcome of its own kind, not an error. replaced() has not been
  // called, so an old proxy that was set aside returns.
  if (std::holds_alternative<ff::PlaybackCancelled>(*outcome)) return status_only("cancelled");
  const auto& proxy = std::get<ff::PlaybackFile>(*outcome);
  // Called only once a new proxy is certain; from here on the destructor deletes the old file
  // instead of restoring it.
  if (set_aside) set_aside->replaced();
  // Trimming waits until the conversion has succeeded, so a failed or cancelled run does not set
  // it off.
  trim_cache_folder(*made);
  logging::log(logging::Level::Info, "app", "video proxy converted",
               {{"file", *rel},
                {"encoder", encoder},
                {"source_bytes", static_cast<std::uint64_t>(st.st_size)},
                {"proxy_bytes", proxy.size},
                {"total_ms", static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())}});
  return video_proxy_reply(proxy.path, proxy.size);
}

CommandResult video_ffmpeg_status(MediaState& state, const CommandArgs& a) {
  auto refresh = dispatch::read_bool(a, "refresh");
  if (!refresh) return std::unexpected(refresh.error());
  return ffmpeg_status_json(state.ffmpeg->current(settings_file(state), *refresh));
}

// The program is probed before anything is saved, so a file that is no working ffmpeg leaves the
// settings and the current detection as they were.
CommandResult video_locate_ffmpeg(MediaState& state, const CommandArgs& a) {
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("video_locate_ffmpeg", [&]() -> CommandResult {
    auto info = ff::probe_ffmpeg_capabilities(*path, ff::FfmpegSource::ConfiguredPath);
    if (!info) return video_fail(*path + ": " + info.error().text());
    auto saved = settings::update_application_settings(settings_file(state),
                                                       [&](settings::ApplicationSettings& s) { s.ffmpeg_path = *path; });
    // Leaving here on a failed save keeps the running program in step with the settings file: the
    // path is neither added to the picked files nor installed.
    if (!saved) return video_fail(saved.error().message());
    // The user's choice is a file they picked.
    state.picked->add(*path);
    ff::FfmpegDiscovery chosen;
    chosen.info = std::make_shared<const ff::FfmpegInfo>(std::move(*info));
    chosen.configured_path = fs::path(*path);
    chosen.configured_path_used = true;
    // Installs the result just probed, so the choice counts at once without a second detection.
    state.ffmpeg->install(chosen);
    return ffmpeg_status_json(chosen);
  });
}

CommandResult video_clear_ffmpeg_path(MediaState& state) {
  return with_command_log("video_clear_ffmpeg_path", [&]() -> CommandResult {
    auto saved = settings::update_application_settings(settings_file(state),
                                                       [](settings::ApplicationSettings& s) { s.ffmpeg_path.reset(); });
    if (!saved) return video_fail(saved.error().message());
    // The refresh flag is true because the detection held so far may still rest on the path that
    // was just removed.
    return ffmpeg_status_json(state.ffmpeg->current(settings_file(state), true));
  });
}

// The first scale makes the pixels square and both sides even, the second fits the picture into
// 512 by 512 without enlarging it. A 720x576 video with a pixel ratio of 16:15 becomes 768x576 and
// then 512x384. The inner quotes keep the comma in min() from ending the filter.
std::string poster_filter() {
  return "scale='trunc(iw*sar/2)*2':'trunc(ih/2)*2',setsar=1,scale=w='min(512,iw)':h='min(512,ih)':"
         "force_original_aspect_ratio=decrease";
}

}  // namespace

std::optional<std::string> render_video_poster(const file_metadata::ContentLocator& locator, const fs::path& video,
                                               const fs::path& ffmpeg, file_metadata::ThumbnailCache& cache) {
  // The runner has no outcome for a run that printed nothing; the poster job does.
  std::string last_error = "FFmpeg wrote no output";
  std::optional<std::string> poster;
  // A frame one second in is tried first; a video shorter than that yields none there, so the
  // second round takes the very first frame.
  for (const char* seek : {"1.000", "0.000"}) {
    // Placing -ss before -i makes ffmpeg seek in the input instead of decoding up to that point.
    // The protocol list admits local files only, so a playlist passed as a video cannot open
    // network addresses. The PNG arrives through standard output, without a temporary file.
    auto out = ff::run_ffmpeg(ffmpeg,
                              {"-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file", "-ss",
                               seek, "-i", video.native(), "-map", "0:v:0", "-frames:v", "1", "-vf", poster_filter(),
                               "-f", "image2pipe", "-c:v", "png", "pipe:1"},
                              std::chrono::seconds(30));
    if (out && !out->empty()) {
      poster = std::move(*out);
      break;
    }
    // Overwritten in each round, so the log shows why the last attempt failed, not the first.
    last_error = out ? std::string("FFmpeg wrote no output") : out.error().text();
  }
  if (!poster) {
    logging::log(logging::Level::Debug, "app", "ffmpeg poster failed", {{"file", path_text(video)}, {"error", last_error}});
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(poster->begin(), poster->end());
  auto stored = cache.set_render_override(locator, file_metadata::ThumbnailResolution::low(), bytes, std::nullopt);
  // Two things can go wrong: the call reports an error, or it succeeds with nothing stored. Both
  // give no poster, and the log tells them apart.
  if (!stored || !*stored) {
    logging::log(logging::Level::Debug, "app", "storing an ffmpeg poster failed",
                 {{"file", path_text(video)}, {"error", stored ? std::string("nothing stored") : stored.error().text()}});
    return std::nullopt;
  }
  return path_text(**stored);
}

namespace {

CommandResult video_thumbnail(MediaState& state, const CommandArgs& a) {
  auto key = dispatch::read_string(a, "key");
  if (!key) return std::unexpected(key.error());
  auto abs = dispatch::read_string(a, "absPath");
  if (!abs) return std::unexpected(abs.error());
  auto locator = file_metadata::parse_content_locator(*key);
  if (!locator) return video_fail("invalid key: " + *key);
  auto video = confine_page_path(state, *abs);
  if (!video) return video_fail(video.error());
  auto ffmpeg = state.ffmpeg->current(settings_file(state), false);
  // Without ffmpeg or the preview services the reply is null, not an error, just as when rendering
  // fails. Only a bad key, a refused path or a missing slot is an error.
  if (!ffmpeg.info || !state.previews) return json(nullptr);
  // Posters draw on slots of their own, so they do not queue behind long conversions in
  // video_slots.
  auto slot = state.poster_slots->acquire();
  if (!slot) return video_fail(slot.error());
  auto poster = render_video_poster(*locator, *video, ffmpeg.info->path, *state.previews->cache);
  return poster ? json(*poster) : json(nullptr);
}

}  // namespace

void install_video_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  // Must happen before a command runs, since the handlers use state->ffmpeg without a null check.
  // A detection object supplied by the caller is kept.
  if (!state->ffmpeg) state->ffmpeg = std::make_shared<FfmpegDetection>();
  // Each body holds its own shared pointer, so the state lives as long as a command that may use
  // it.
  set_blocking_body(d, "video_prepare", state, [state](const CommandArgs& a) { return video_prepare(*state, a); });
  // Detection and the check of a picked path run ffmpeg for seconds.
  set_blocking_body(d, "video_ffmpeg_status", state,
                    [state](const CommandArgs& a) { return video_ffmpeg_status(*state, a); });
  set_blocking_body(d, "video_locate_ffmpeg", state,
                    [state](const CommandArgs& a) { return video_locate_ffmpeg(*state, a); });
  set_blocking_body(d, "video_clear_ffmpeg_path", state,
                    [state](const CommandArgs&) { return video_clear_ffmpeg_path(*state); });
  // Needs only the id that video_prepare was given as "requestId". The reply is null in either
  // case: it does not say whether a conversion was stopped, which shows in the "cancelled" status
  // of video_prepare.
  d.set_body("video_cancel", [state](const CommandArgs& a) -> CommandResult {
    auto request = dispatch::read_uuid(a, "requestId");
    if (!request) return std::unexpected(request.error());
    command_helpers::cancel_conversion(*state->cancels, *request);
    return json(nullptr);
  });
  set_blocking_body(d, "video_thumbnail", state, [state](const CommandArgs& a) { return video_thumbnail(*state, a); });
}

}  // namespace tw2::commands::media
