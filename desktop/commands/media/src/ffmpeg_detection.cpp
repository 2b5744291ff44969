/*
 * Caches the result of one FFmpeg discovery and reports it as ordered JSON. The search runs on
 * first use or on a refresh; install() and clear() set or drop the cached result under the same
 * mutex.
 */
#include "tw2/commands/media/ffmpeg_detection.hpp"

#include "tw2/dispatch/result_records.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
namespace ff = file_metadata::ffmpeg;
using nlohmann::json;

nlohmann::ordered_json ffmpeg_status_json(const ff::FfmpegDiscovery& discovery) {
  const ff::FfmpegStatus status = ff::probe_ffmpeg(discovery);
  dispatch::FfmpegStatus reply;
  reply.available = status.found;
  reply.path = status.path;
  reply.version = status.version;
  reply.encoder = status.encoder;
  reply.manual_path = status.configured_path;
  // True only when the configured path is the one in use.
  reply.manual_path_valid = status.configured_path_used;
  reply.disabled = status.disabled;
  return dispatch::to_ordered_json(reply);
}

ff::FfmpegDiscovery FfmpegDetection::current(const fs::path& settings_file, bool refresh) {
  // The lock is held during the search, so simultaneous callers wait for one result and do not
  // each start a search. An empty path in the settings counts as none.
  std::lock_guard lock(mutex_);
  if (!discovery_ || refresh) {
    std::optional<fs::path> configured;
    if (auto setting = settings::load_application_settings(settings_file).ffmpeg_path; setting && !setting->empty())
      configured = *setting;
    discovery_ = ff::discover_ffmpeg(configured, environment_);
  }
  return *discovery_;
}

void FfmpegDetection::clear() {
  std::lock_guard lock(mutex_);
  discovery_.reset();
}

void FfmpegDetection::install(ff::FfmpegDiscovery discovery) {
  std::lock_guard lock(mutex_);
  discovery_ = std::move(discovery);
}

}  // namespace tw2::commands::media
