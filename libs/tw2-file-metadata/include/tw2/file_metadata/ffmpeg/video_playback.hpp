#pragma once
// Converting a source video into a file the web view plays: H.264 in MP4 or
// VP9 in WebM, de-interlaced, square pixels, at most 1920x1080 either way,
// even sides, 4:2:0, audio converted or dropped; with "video:progress"
// events, cancellation, and a stop when ffmpeg writes nothing for a minute.
// The final file appears only by a rename of a finished temporary file.
//
// convert_video_for_playback blocks; run it on a blocking thread. The
// reporter's lock guards only its throttling state; events go out after it.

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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/ffmpeg/ffmpeg_probe.hpp"
#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"

namespace tw2::file_metadata::ffmpeg {

using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Emits "video:progress" {"requestId", "fraction"}: the first report and 1
// always; otherwise only a new whole percent at least 100 ms after the last.
class VideoProgressReporter {
 public:
  VideoProgressReporter(std::string request_id, EventEmitter emit)
      : request_id_(std::move(request_id)), emit_(std::move(emit)) {}
  void report(float fraction);

 private:
  std::string request_id_;
  EventEmitter emit_;
  std::mutex mutex_;  // guards the two fields below
  std::uint32_t last_percent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_emitted_;
};

// Reads the duration from standard error ("Duration: h:m:s") and the
// progress from standard output ("out_time_us=", "progress=end"); fractions
// only grow.
struct VideoProgressParser {
  std::optional<double> duration;  // seconds
  bool duration_from_ffmpeg = false;
  float last_fraction = 0;
  StderrTail tail;
};
void parse_progress_line(VideoProgressParser& parser, const OutputLine& line, VideoProgressReporter& reporter);

struct PlaybackRequest {
  std::shared_ptr<const FfmpegInfo> ffmpeg;
  std::filesystem::path source, output_folder;
  std::string stem;
  std::optional<ContainerPreference> preference;
  std::optional<double> duration;  // seconds, when the caller knows it
  std::string unique_id;           // keeps concurrent temporary files apart
  std::string request_id;          // labels the progress events
  std::shared_ptr<std::atomic<bool>> cancel;
  EventEmitter emit;
  std::chrono::milliseconds stall_limit{60'000};
};

struct PlaybackFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
struct PlaybackCancelled {};
struct PlaybackError {
  std::variant<FfmpegRunError, std::monostate, std::error_code> cause;  // run error, no output, file step
  // The run error's text, "FFmpeg wrote no output", or the I/O error's text.
  std::string text() const;
};
using PlaybackOutcome = std::expected<std::variant<PlaybackFile, PlaybackCancelled>, PlaybackError>;

// The command line for `temporary` (see the source for the option order).
std::vector<std::string> playback_arguments(const PlaybackRequest& request, const VideoEncoderChoice& choice,
                                            const std::filesystem::path& temporary);

PlaybackOutcome convert_video_for_playback(const PlaybackRequest& request);

}  // namespace tw2::file_metadata::ffmpeg
