#pragma once
// ffmpeg as the video commands use it: running it as a child with limits,
// testing a candidate executable (it must be ffmpeg and have a working video
// encoder), and the detection state shared by the video commands, which
// finds one on the machine in a fixed order.
//
// Threads: `run_ffmpeg` and the probe block; the detection state locks
// itself and holds its mutex across a detection, so callers run it on a
// task, never on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::commands::media {

struct FfmpegError {
  enum class Kind { CouldNotStart, Lost, Cancelled, Unresponsive, TookTooLong, Failed, NoOutput };
  Kind kind = Kind::Failed;
  std::string detail;  // the system's text, or the exit code and standard error's tail
  int exit_code = 0;

  // "could not start FFmpeg: {}", "lost track of FFmpeg: {}", "cancelled",
  // "FFmpeg stopped responding", "FFmpeg took too long", "FFmpeg failed with
  // exit code {}: {}", "FFmpeg wrote no output".
  std::string text() const;
};

struct FfmpegRunLimits {
  std::chrono::milliseconds total{30'000};
  // No byte on either stream for this long counts as hung; none: no check.
  std::optional<std::chrono::milliseconds> idle;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Standard output's bytes. Standard input is the null device.
std::expected<std::string, FfmpegError> run_ffmpeg(const std::filesystem::path& executable,
                                                   const std::vector<std::string>& args, const FfmpegRunLimits& limits);

struct FfmpegEncoder {
  std::string name, container;  // container "mp4" or "webm"
};
struct FfmpegRecord {
  std::filesystem::path path;
  std::string version;  // first line of "-version"
  std::vector<FfmpegEncoder> encoders;  // working ones, best first
};

// Errors: "not an FFmpeg executable", "this FFmpeg has no working video
// encoder", or a runner message.
std::expected<FfmpegRecord, std::string> probe_ffmpeg(const std::filesystem::path& candidate);

struct FfmpegSnapshot {
  std::shared_ptr<const FfmpegRecord> ffmpeg;
  std::optional<std::string> manual_path;
  std::optional<bool> manual_path_valid;
  bool disabled = false;
};
// {"available", "path", "version", "encoder", "manual_path",
// "manual_path_valid", "disabled"}.
nlohmann::json ffmpeg_status_json(const FfmpegSnapshot& snapshot);

struct FfmpegSearch {
  std::optional<std::string> override_value;  // `TW2_FFMPEG`; empty counts as unset
  std::string search_path;                    // `PATH`
  std::vector<std::filesystem::path> folders{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  // The check of one candidate; `probe_ffmpeg` unless a test replaces it.
  std::function<std::expected<FfmpegRecord, std::string>(const std::filesystem::path&)> probe = probe_ffmpeg;
};
// The search of this process's environment.
FfmpegSearch ffmpeg_search_from_environment();
// The variable alone when set ("none" in any case, trimmed: disabled); else
// the manual path (itself when a file, else with "ffmpeg"), the folders of
// the search path, then the fixed folders; the first that passes wins.
FfmpegSnapshot detect_ffmpeg(const FfmpegSearch& search, const std::optional<std::string>& manual_path);

class FfmpegDetection {
 public:
  explicit FfmpegDetection(FfmpegSearch search = ffmpeg_search_from_environment()) : search_(std::move(search)) {}
  // The snapshot; detects first when there is none or `refresh`, reading the
  // manual path from `settings_file`.
  FfmpegSnapshot current(const std::filesystem::path& settings_file, bool refresh);
  void clear();
  void install(FfmpegSnapshot snapshot);
  const FfmpegSearch& search() const { return search_; }

 private:
  FfmpegSearch search_;
  std::mutex mutex_;  // held across a detection
  std::optional<FfmpegSnapshot> snapshot_;
};

}  // namespace tw2::commands::media
