#include "tw2/commands/media/ffmpeg_detection.hpp"

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
namespace ff = file_metadata::ffmpeg;
using nlohmann::json;

json ffmpeg_status_json(const ff::FfmpegDiscovery& discovery) {
  const ff::FfmpegStatus status = ff::probe_ffmpeg(discovery);
  // Paths and version words come from the machine: never invalid UTF-8 in a reply.
  auto text = [](const std::optional<std::string>& v) { return v ? json(dispatch::lossy_text(*v)) : json(nullptr); };
  json out = json::object();
  out["available"] = status.found;
  out["path"] = text(status.path);
  out["version"] = text(status.version);
  out["encoder"] = text(status.encoder);
  out["manual_path"] = text(status.configured_path);
  out["manual_path_valid"] = status.configured_path_used ? json(*status.configured_path_used) : json(nullptr);
  out["disabled"] = status.disabled;
  return out;
}

ff::FfmpegDiscovery FfmpegDetection::current(const fs::path& settings_file, bool refresh) {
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
