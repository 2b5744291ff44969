/*
 * Converts a video into a WebM or MP4 file for playback by running FFmpeg as a child process and
 * watching its output. convert_video_for_playback picks the encoder, starts the child with
 * playback_arguments, then loops over its lines; parse_progress_line turns them into a fraction,
 * which the reporter throttles before emitting. A fraction needs a total length, so the parser
 * starts from the request's duration and switches to FFmpeg's own once stderr shows it. Output
 * goes to a temporary name and takes the final one only after a successful exit.
 */
#include "tw2/file_metadata/ffmpeg/video_playback.hpp"

#include <charconv>
#include <cmath>
#include <thread>

namespace tw2::file_metadata::ffmpeg {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void VideoProgressReporter::report(float fraction) {
  const auto percent = static_cast<std::uint32_t>(std::floor(std::min(fraction, 1.0F) * 100.0F));
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // The first report and a completed one pass the throttle. Others need both a new whole percent
    // and 100 ms since the last report that passed: 0.421 after 0.425 is dropped, as both floor to
    // 42.
    const bool always = fraction >= 1.0F || !last_emitted_;
    if (!always && (percent == last_percent_ || now - *last_emitted_ < std::chrono::milliseconds(100))) return;
    last_percent_ = percent;
    last_emitted_ = now;
  }
  // The lock is already released here, so a slow callback does not hold up another thread's
  // report.
  if (!emit_) return;
  nlohmann::json payload;
  payload["requestId"] = request_id_;
  payload["fraction"] = std::isfinite(fraction) ? nlohmann::json(fraction) : nlohmann::json();
  emit_("video:progress", payload);
}

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kWhiteSpace) - b + 1));
}

// The whole text must be one number: "30.5" parses, while "30.5s" and "N/A" give nullopt.
std::optional<double> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void parse_progress_line(VideoProgressParser& parser, const OutputLine& line, VideoProgressReporter& reporter) {
  std::optional<float> fraction;
  if (line.stream == OutputLine::Stream::Stderr) {
    if (!parser.duration_from_ffmpeg) {
      const std::string_view text = line.text;
      // A blank line makes the search return npos; the min turns that into the text's size, so
      // substr yields an empty view instead of throwing.
      const std::string_view lead = text.substr(std::min(text.size(), text.find_first_not_of(kWhiteSpace)));
      if (lead.size() >= 10 && lead.starts_with("Duration: ")) {
        // Takes what lies between the 10-character label and the first comma, so "Duration:
        // 00:01:30.50, start: 0" gives "00:01:30.50".
        const std::string value = trimmed(lead.substr(10, lead.find(',') == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : lead.find(',') - 10));
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= value.size()) {
          auto next = value.find(':', at);
          if (next == std::string::npos) next = value.size();
          parts.push_back(value.substr(at, next - at));
          at = next + 1;
        }
        // "N/A" splits into a single part and leaves the duration as it was, so a later line may
        // still set it.
        if (parts.size() == 3) {
          auto h = decimal(parts[0]), m = decimal(parts[1]), s = decimal(parts[2]);
          if (h && m && s) {
            // 00:01:30.50 becomes 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds, replacing the duration
            // from the request.
            parser.duration = *h * 3600 + *m * 60 + *s;
            parser.duration_from_ffmpeg = true;
          }
        }
      }
    }
    // Stderr lines are kept whether or not they held a duration, because finish_run gets this tail
    // when the child exits.
    parser.tail.push(line.text);
  } else {
    const std::string text = trimmed(line.text);
    const auto eq = text.find('=');
    if (eq == std::string::npos) return;
    const std::string key = text.substr(0, eq), value = trimmed(text.substr(eq + 1));
    if (key == "progress" && value == "end") {
      fraction = 1.0F;
    } else if (key == "out_time_us" && parser.duration && *parser.duration > 0) {
      std::size_t start = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
      if (start < value.size() && value.find_first_not_of("0123456789", start) == std::string::npos) {
        std::int64_t us = 0;
        // from_chars rejects a leading plus, so it is skipped; a minus is parsed and the negative
        // result dropped below.
        auto [end, ec] = std::from_chars(value.data() + (value[0] == '+' ? 1 : 0), value.data() + value.size(), us);
        // With a duration of 90.5 s, 45250000 us gives 0.5. The cap of 0.99 leaves 1.0 to the
        // "progress=end" line, even when the output runs longer than the stated duration.
        if (ec == std::errc() && us >= 0)
          fraction = static_cast<float>(std::min(0.99, static_cast<double>(us) / 1'000'000.0 / *parser.duration));
      }
    }
  }
  // Progress moves forward only; an equal or smaller fraction is dropped before it reaches the
  // reporter.
  if (fraction && *fraction > parser.last_fraction) {
    parser.last_fraction = *fraction;
    reporter.report(*fraction);
  }
}

std::string PlaybackError::text() const {
  if (const auto* run = std::get_if<FfmpegRunError>(&cause)) return run->text();
  if (std::holds_alternative<std::monostate>(cause)) return "FFmpeg wrote no output";
  return std::get<std::error_code>(cause).message();
}

std::vector<std::string> playback_arguments(const PlaybackRequest& request, const VideoEncoderChoice& choice,
                                            const fs::path& temporary) {
  // The info log level is needed because FFmpeg prints its Duration line at that level. The
  // filters deinterlace flagged frames, stretch to square pixels, then fit the picture within
  // 1920x1080, or 1080x1920 for portrait, without enlarging it: 3840x2160 becomes 1920x1080. Sides
  // are rounded down to even numbers because yuv420p halves the chroma planes. The question mark
  // in "0:a:0?" lets a video without sound through.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y", "-loglevel", "info", "-protocol_whitelist", "file",
                                "-i", request.source.string(), "-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn", "-vf",
                                "yadif=mode=send_frame:deint=interlaced,scale='trunc(iw*sar/2)*2':'trunc(ih/2)*2',"
                                "setsar=1,scale=w='if(gte(iw,ih),min(1920,iw),min(1080,iw))':h='if(gte(iw,ih),"
                                "min(1080,ih),min(1920,ih))':force_original_aspect_ratio=decrease,"
                                "scale='trunc(iw/2)*2':'trunc(ih/2)*2',format=yuv420p"};
  const auto& v = request.ffmpeg->version;
  // FFmpeg 5.1 introduced -fps_mode; 5.0, or a 5 with no known minor, gets -vsync. An unknown
  // version counts as modern.
  const bool modern = !v || v->major > 5 || (v->major == 5 && v->minor.value_or(0) >= 1);
  a.insert(a.end(), {modern ? "-fps_mode" : "-vsync", "passthrough"});
  // Forces a key frame about once per second of video, which keeps seeking steps short.
  a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*1)", "-c:v", std::string(choice.encoder->name)});
  for (auto arg : choice.encoder->arguments) a.emplace_back(arg);
  a.insert(a.end(), choice.audio_arguments.begin(), choice.audio_arguments.end());
  a.insert(a.end(), {"-max_muxing_queue_size", "4096"});
  if (!choice.encoder->webm) a.insert(a.end(), {"-movflags", "+faststart"});
  // Progress goes to stdout as key=value lines, the form parse_progress_line expects there. The
  // output path has to follow the options that apply to it.
  a.insert(a.end(), {"-progress", "pipe:1", "-nostats", temporary.string()});
  return a;
}

PlaybackOutcome convert_video_for_playback(const PlaybackRequest& request) {
  const VideoEncoderChoice& choice = choose_video_encoder(request.ffmpeg->encoders, request.preference);
  const std::string ext = choice.encoder->webm ? "webm" : "mp4";
  const fs::path final_file = request.output_folder / (request.stem + "." + ext);
  // Sharing the output folder with the final file lets the later rename stay on one file system.
  const fs::path temporary = request.output_folder / (request.stem + "." + request.unique_id + ".tmp." + ext);
  // The temporary file never outlives the job, whatever ends it.
  struct RemoveTemporary {
    fs::path path;
    bool keep = false;
    ~RemoveTemporary() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } cleanup{temporary};
  auto run_error = [](FfmpegRunError e) { return std::unexpected(PlaybackError{std::move(e)}); };

  auto started = spawn_ffmpeg_process(request.ffmpeg->path, playback_arguments(request, choice, temporary));
  if (!started) return run_error(started.error());
  FfmpegChild child = std::move(*started);
  LineReceiver receiver;
  const auto& lines = receiver.channel;
  // The exchange takes each descriptor out of the child object as it is handed to its reader, so
  // the two do not both hold it.
  read_output_lines(std::exchange(child.out, -1), OutputLine::Stream::Stdout, lines);
  read_output_lines(std::exchange(child.err, -1), OutputLine::Stream::Stderr, lines);
  VideoProgressParser parser;
  parser.duration = request.duration;
  VideoProgressReporter reporter(request.request_id, request.emit);

  auto last_activity = Clock::now();
  for (;;) {
    if (!lines->closed()) {
      if (auto line = lines->receive_until(Clock::now() + std::chrono::milliseconds(50))) {
        parse_progress_line(parser, *line, reporter);
        last_activity = Clock::now();
      }
    } else {
      // With the channel closed there is nothing to wait on, so the sleep keeps the loop from
      // spinning until the child exits.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (request.cancel && request.cancel->load()) {
      child.kill_and_reap();
      return PlaybackCancelled{};
    }
    auto exited = child.try_wait();
    if (!exited) {
      FfmpegRunError e;
      e.kind = FfmpegRunError::Kind::WaitFailed;
      e.io = exited.error();
      return run_error(e);
    }
    if (*exited) {
      // Lines may still be on their way after the exit, among them "progress=end" and the last
      // error text, so they are drained for up to two seconds before the status is judged.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (auto line = lines->receive_until(deadline)) parse_progress_line(parser, *line, reporter);
      if (auto finished = finish_run(child.status, parser.tail); !finished) return run_error(finished.error());
      break;
    }
    // A line on either stream resets this clock, so a slow conversion that still prints progress
    // is not stalled.
    if (Clock::now() - last_activity >= request.stall_limit) {
      child.kill_and_reap();
      FfmpegRunError e;
      e.kind = FfmpegRunError::Kind::Stalled;
      return run_error(e);
    }
  }
  std::error_code ec;
  if (!fs::exists(temporary, ec) || fs::file_size(temporary, ec) == 0 || ec)
    return std::unexpected(PlaybackError{std::monostate{}});
  // If the final file is already there, it is kept and this job's result is discarded.
  if (fs::exists(final_file, ec)) {
    // remove also returns false when the file is already gone; only a set error code counts as
    // failure.
    if (!fs::remove(temporary, ec) && ec) return std::unexpected(PlaybackError{ec});
  } else {
    fs::rename(temporary, final_file, ec);
    if (ec) return std::unexpected(PlaybackError{ec});
  }
  // The temporary name is gone by now, renamed or removed, so the cleanup has nothing left to do.
  cleanup.keep = true;
  const auto size = fs::file_size(final_file, ec);
  if (ec) return std::unexpected(PlaybackError{ec});
  return PlaybackFile{final_file, size};
}

}  // namespace tw2::file_metadata::ffmpeg
