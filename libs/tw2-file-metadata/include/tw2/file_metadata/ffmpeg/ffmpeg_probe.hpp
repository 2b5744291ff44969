#pragma once
// Finding a usable ffmpeg on the machine and proving it: that it is ffmpeg,
// its version, and which video encoders of a fixed table actually work, each
// with the audio settings that go with it. Blocks for seconds per candidate;
// run on a blocking thread. The results are immutable once built.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"

namespace tw2::file_metadata::ffmpeg {

enum class FfmpegSource : std::uint8_t { Environment = 0, ConfiguredPath = 1, SearchPath = 2, CommonFolder = 4 };

struct EncoderCandidate {
  std::string_view name;
  std::vector<std::string_view> arguments;  // right after the encoder's name
  bool webm = false;                        // VP9 in WebM instead of H.264 in MP4
};
// The fixed table, in trial order.
const std::vector<EncoderCandidate>& encoder_candidates();

struct VideoEncoderChoice {
  const EncoderCandidate* encoder = nullptr;
  std::vector<std::string> audio_arguments;
};

struct FfmpegVersion {
  std::uint32_t major = 0;
  std::optional<std::uint32_t> minor;
  bool operator==(const FfmpegVersion&) const = default;
};

struct FfmpegInfo {
  std::filesystem::path path;
  std::optional<std::string> version_text;
  std::optional<FfmpegVersion> version;
  FfmpegSource source = FfmpegSource::SearchPath;
  std::vector<VideoEncoderChoice> encoders;  // never empty; MP4 first when both
};

struct FfmpegProbeError {
  enum class Kind { Run, NotFfmpeg, NoWorkingEncoder };
  Kind kind = Kind::NotFfmpeg;
  FfmpegRunError run;  // Kind::Run
  // The run error's text, "not an FFmpeg executable" or "this FFmpeg has no
  // working video encoder".
  std::string text() const;
};

struct FfmpegDiscovery {
  std::shared_ptr<const FfmpegInfo> info;
  bool disabled = false;
  std::optional<bool> configured_path_used;
  std::optional<std::filesystem::path> configured_path;
};

struct FfmpegStatus {
  bool found = false;
  std::optional<std::string> path, version, encoder, configured_path;
  bool disabled = false;
  std::optional<bool> configured_path_used;
};

// What discovery reads of the process; the default reads the environment.
struct FfmpegEnvironment {
  std::optional<std::string> override_value;  // TW2_FFMPEG
  std::string search_path;                    // PATH
  std::vector<std::filesystem::path> common_folders{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  static FfmpegEnvironment current();
};

// TW2_FFMPEG alone when set (empty or "none": switched off); otherwise the
// configured path (the file, or "ffmpeg" in the folder), the absolute PATH
// entries and the common folders, each existing file once, the first that
// proves itself wins. Relative PATH entries are skipped: they would make the
// working folder decide which program runs. Never fails.
FfmpegDiscovery discover_ffmpeg(const std::optional<std::filesystem::path>& configured_path,
                                const FfmpegEnvironment& environment = FfmpegEnvironment::current());

std::expected<FfmpegInfo, FfmpegProbeError> probe_ffmpeg_capabilities(const std::filesystem::path& executable,
                                                                     FfmpegSource source);

FfmpegStatus probe_ffmpeg(const FfmpegDiscovery& discovery);

enum class ContainerPreference { Mp4, WebM };
std::optional<ContainerPreference> parse_container_preference(std::string_view text);
// With a preference, the first choice of that kind; otherwise (or without
// one of that kind) the first choice.
const VideoEncoderChoice& choose_video_encoder(const std::vector<VideoEncoderChoice>& encoders,
                                               std::optional<ContainerPreference> preference);

std::string leading_digits(std::string_view text);
// The version word's numbers ("n6.0" gives 6 and 0; "7.1.1-x" 7 and 1).
std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view word);

}  // namespace tw2::file_metadata::ffmpeg
