#pragma once
// The ffmpeg the video commands share: found once (the file-metadata
// library's discovery, with the `ffmpeg_path` setting as the configured
// path) and kept until a refresh, the user's own choice or a failure to start
// it replaces or empties it.
//
// Threads: the detection holds its mutex across a discovery, which runs
// ffmpeg for seconds, so callers use it on a task, never on the main thread.

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/ffmpeg/ffmpeg_probe.hpp"

namespace tw2::commands::media {

// {"available", "path", "version", "encoder", "manual_path",
// "manual_path_valid", "disabled"}.
nlohmann::ordered_json ffmpeg_status_json(const file_metadata::ffmpeg::FfmpegDiscovery& discovery);

class FfmpegDetection {
 public:
  explicit FfmpegDetection(
      file_metadata::ffmpeg::FfmpegEnvironment environment = file_metadata::ffmpeg::FfmpegEnvironment::current())
      : environment_(std::move(environment)) {}
  // The last discovery; discovers first when there is none or `refresh`,
  // reading the configured path from `settings_file`.
  file_metadata::ffmpeg::FfmpegDiscovery current(const std::filesystem::path& settings_file, bool refresh);
  void clear();
  void install(file_metadata::ffmpeg::FfmpegDiscovery discovery);

 private:
  file_metadata::ffmpeg::FfmpegEnvironment environment_;
  std::mutex mutex_;  // guards `discovery_`; held across a discovery
  std::optional<file_metadata::ffmpeg::FfmpegDiscovery> discovery_;
};

}  // namespace tw2::commands::media
