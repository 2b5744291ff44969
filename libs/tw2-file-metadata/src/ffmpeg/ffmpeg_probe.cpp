/*
 * Finds an FFmpeg executable that can really encode video and reports what it offers.
 * discover_ffmpeg gathers candidate paths in order of precedence and runs
 * probe_ffmpeg_capabilities on them until one passes; that probe reads the version banner and the
 * encoder list, then makes trial runs with encoders from a fixed table. The result is shared
 * read-only through an FfmpegDiscovery, from which probe_ffmpeg makes a plain status. A successful
 * probe has at least one encoder, and the code that takes the first one relies on that.
 */
#include "tw2/file_metadata/ffmpeg/ffmpeg_probe.hpp"

#include <cstdlib>
#include <set>
#include <span>
#include <sstream>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::ffmpeg {

namespace fs = std::filesystem;

// The order is the preference: the probe keeps the first working entry for MP4 and the first for
// WebM, and as the WebM entry comes last, MP4 leads the result. The table is static because
// VideoEncoderChoice keeps a pointer to its entry.
const std::vector<EncoderCandidate>& encoder_candidates() {
  static const std::vector<EncoderCandidate> table = {
      {"libx264", {"-preset", "veryfast", "-crf", "21", "-profile:v", "high"}, false},
      {"h264_videotoolbox", {"-b:v", "8M", "-profile:v", "high"}, false},
      {"h264_nvenc", {"-preset", "p4", "-b:v", "8M", "-profile:v", "high"}, false},
      {"h264_qsv", {"-b:v", "8M"}, false},
      {"h264_amf", {"-b:v", "8M"}, false},
      {"h264_mf", {"-b:v", "8M"}, false},
      {"libopenh264", {"-b:v", "8M"}, false},
      {"libvpx-vp9", {"-crf", "32", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1"}, true},
  };
  return table;
}

std::string FfmpegProbeError::text() const {
  switch (kind) {
    case Kind::Run: return run.text();
    case Kind::NotFfmpeg: return "not an FFmpeg executable";
    case Kind::NoWorkingEncoder: return "this FFmpeg has no working video encoder";
  }
  return {};
}

FfmpegEnvironment FfmpegEnvironment::current() {
  FfmpegEnvironment env;
  // An unset variable leaves the override absent, while one set to an empty string is kept, and
  // discover_ffmpeg reads that as a request to go without FFmpeg.
  if (const char* v = std::getenv("TW2_FFMPEG")) env.override_value = v;
  if (const char* p = std::getenv("PATH")) env.search_path = p;
  return env;
}

std::string leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

namespace {

std::optional<std::uint32_t> parse_u32(const std::string& digits) {
  // Ten digits hold every 32-bit value (up to 4294967295) and keep stoull within its range, so it
  // cannot throw; a larger ten-digit number fails the next check.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  const unsigned long long v = std::stoull(digits);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The status goes to the front end as JSON, which holds valid UTF-8 only.
std::string lossy(std::string_view bytes) {
  return gerber::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string trim_copy(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

}  // namespace

// Reads major and minor from the start of the word: "n6.1.1" gives 6 and 1, "7" gives 7 with no
// minor, and "N-1234" gives nothing because no digit leads. "1234-custom" gives nothing either,
// since a major of 100 or more is refused.
std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view word) {
  // Release builds are tagged "n6.0"; any other prefix is a build name, not a version.
  if (word.starts_with("n")) word.remove_prefix(1);
  const std::string major_text = leading_digits(word);
  auto major = parse_u32(major_text);
  if (!major || *major >= 100) return std::nullopt;
  FfmpegVersion v;
  v.major = *major;
  const std::string_view rest = word.substr(major_text.size());
  if (rest.starts_with(".")) v.minor = parse_u32(leading_digits(rest.substr(1)));
  return v;
}

std::expected<FfmpegInfo, FfmpegProbeError> probe_ffmpeg_capabilities(const fs::path& executable, FfmpegSource source) {
  // Any failure here, a timeout included, counts as not being FFmpeg; a failure of the encoder
  // listing further down keeps its own run error.
  auto version_run = run_ffmpeg(executable, {"-hide_banner", "-version"}, std::chrono::seconds(10));
  if (!version_run) return std::unexpected(FfmpegProbeError{FfmpegProbeError::Kind::NotFfmpeg, {}});
  FfmpegInfo info;
  info.path = executable;
  info.source = source;
  {
    std::istringstream in(lossy(*version_run));
    bool found = false;
    for (std::string line; std::getline(in, line);) {
      // Only a line that begins with the banner counts: other lines may merely mention it.
      const std::string trimmed = trim_copy(line);
      if (!trimmed.starts_with("ffmpeg version ")) continue;
      found = true;
      std::istringstream words(trimmed.substr(15));
      std::string word;
      if (words >> word) {
        info.version_text = word;
        info.version = parse_ffmpeg_version(word);
      }
      break;
    }
    if (!found) return std::unexpected(FfmpegProbeError{FfmpegProbeError::Kind::NotFfmpeg, {}});
  }
  auto encoders_run = run_ffmpeg(executable, {"-hide_banner", "-encoders"}, std::chrono::seconds(10));
  if (!encoders_run) return std::unexpected(FfmpegProbeError{FfmpegProbeError::Kind::Run, encoders_run.error()});
  std::set<std::string> listed;
  {
    std::istringstream in(*encoders_run);
    bool past_header = false;
    for (std::string line; std::getline(in, line);) {
      // The list opens with a legend of the flags that ends in a dashed line. Without the skip, a
      // legend row such as "V..... = Video" would enter "=" as an encoder name.
      if (!past_header) {
        past_header = trim_copy(line).starts_with("------");
        continue;
      }
      std::istringstream words(line);
      std::string flags, name;
      if (words >> flags >> name) listed.insert(name);
    }
  }
  bool have_mp4 = false, have_webm = false;
  for (const auto& candidate : encoder_candidates()) {
    if (!listed.contains(std::string(candidate.name))) continue;
    if (candidate.webm ? have_webm : have_mp4) continue;
    // Being listed shows that an encoder was built in, not that the hardware or driver it needs is
    // present, so a tiny clip is encoded: 0.2 s at 25 frames per second makes the 5 frames asked
    // for, and the null muxer discards the output.
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "color=c=black:s=320x240:r=25:d=0.2", "-frames:v", "5", "-c:v",
                                     std::string(candidate.name)};
    for (auto a : candidate.arguments) args.emplace_back(a);
    for (const char* a : {"-pix_fmt", "yuv420p", "-f", "null", "-"}) args.emplace_back(a);
    if (!run_ffmpeg(executable, args, std::chrono::seconds(20))) continue;
    VideoEncoderChoice choice;
    choice.encoder = &candidate;
    if (candidate.webm) {
      // Audio encoders are picked from the listing without a trial run; when none of those checked
      // is listed, the video goes without sound (-an).
      if (listed.contains("libopus")) choice.audio_arguments = {"-c:a", "libopus", "-b:a", "128k", "-ac", "2"};
      else if (listed.contains("libvorbis")) choice.audio_arguments = {"-c:a", "libvorbis", "-q:a", "4", "-ac", "2"};
      else choice.audio_arguments = {"-an"};
      have_webm = true;
    } else {
      if (listed.contains("aac")) choice.audio_arguments = {"-c:a", "aac", "-b:a", "160k", "-ac", "2"};
      else choice.audio_arguments = {"-an"};
      have_mp4 = true;
    }
    info.encoders.push_back(std::move(choice));
  }
  if (info.encoders.empty()) return std::unexpected(FfmpegProbeError{FfmpegProbeError::Kind::NoWorkingEncoder, {}});
  return info;
}

// Precedence runs from the override to the configured path, the search path and the common
// folders. An override settles the matter: if it fails the probe, info stays empty and no other
// place is tried.
FfmpegDiscovery discover_ffmpeg(const std::optional<fs::path>& configured_path, const FfmpegEnvironment& environment) {
  FfmpegDiscovery out;
  out.configured_path = configured_path;
  if (environment.override_value) {
    const std::string value = trim_copy(*environment.override_value);
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.empty() || lower == "none") {
      out.disabled = true;
      return out;
    }
    if (auto info = probe_ffmpeg_capabilities(value, FfmpegSource::Environment))
      out.info = std::make_shared<const FfmpegInfo>(std::move(*info));
    return out;
  }
  std::vector<std::pair<fs::path, FfmpegSource>> candidates;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p, FfmpegSource source) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    // Duplicates are told by the path's text, so a folder that is both configured and on the
    // search path is probed once, under the earlier source.
    if (!seen.insert(p.string()).second) return;
    candidates.emplace_back(p, source);
  };
  if (configured_path) {
    std::error_code ec;
    add(fs::is_regular_file(*configured_path, ec) ? *configured_path : *configured_path / "ffmpeg",
        FfmpegSource::ConfiguredPath);
  }
  std::size_t at = 0;
  const std::string& path_var = environment.search_path;
  // With "/usr/bin:/bin" (13 characters) the entries start at 0 and 9; after the last one, at
  // becomes 14 and the loop ends. An empty or relative entry would depend on the current folder
  // and is skipped.
  while (at <= path_var.size()) {
    auto next = path_var.find(':', at);
    if (next == std::string::npos) next = path_var.size();
    const fs::path entry = path_var.substr(at, next - at);
    if (entry.is_absolute()) add(entry / "ffmpeg", FfmpegSource::SearchPath);
    at = next + 1;
  }
  for (const auto& folder : environment.common_folders) add(folder / "ffmpeg", FfmpegSource::CommonFolder);
  for (const auto& [path, source] : candidates)
    if (auto info = probe_ffmpeg_capabilities(path, source)) {
      out.info = std::make_shared<const FfmpegInfo>(std::move(*info));
      break;
    }
  // False when the configured path gave no usable FFmpeg, even if another place did.
  if (configured_path) out.configured_path_used = out.info && out.info->source == FfmpegSource::ConfiguredPath;
  return out;
}

FfmpegStatus probe_ffmpeg(const FfmpegDiscovery& discovery) {
  FfmpegStatus status;
  status.disabled = discovery.disabled;
  status.configured_path_used = discovery.configured_path_used;
  if (discovery.configured_path) status.configured_path = lossy(discovery.configured_path->native());
  if (discovery.info) {
    status.found = true;
    status.path = lossy(discovery.info->path.native());
    status.version = discovery.info->version_text;
    status.encoder = std::string(discovery.info->encoders.front().encoder->name);
  }
  return status;
}

std::optional<ContainerPreference> parse_container_preference(std::string_view text) {
  if (text == "mp4") return ContainerPreference::Mp4;
  if (text == "webm") return ContainerPreference::WebM;
  return std::nullopt;
}

// A preference is a wish, not a demand: if no encoder for that container is in the list, the first
// entry is returned. The list must not be empty, and it has to outlive the result, which refers
// into it.
const VideoEncoderChoice& choose_video_encoder(const std::vector<VideoEncoderChoice>& encoders,
                                               std::optional<ContainerPreference> preference) {
  if (preference)
    for (const auto& c : encoders)
      if (c.encoder->webm == (*preference == ContainerPreference::WebM)) return c;
  return encoders.front();
}

}  // namespace tw2::file_metadata::ffmpeg
