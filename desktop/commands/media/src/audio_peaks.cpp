#include "tw2/commands/media/audio_peaks.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/extractors/audio_waveform.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct InputCloser {
  void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// One channel's sample of frame `i` as a float in -1..1.
float sample_at(const AVFrame* f, int channel, int channels, int i) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const auto packed = av_get_packed_sample_fmt(fmt);
  const std::size_t size = static_cast<std::size_t>(av_get_bytes_per_sample(packed));
  const std::uint8_t* base = planar ? f->extended_data[channel] : f->extended_data[0];
  const std::size_t index = planar ? std::size_t(i) : std::size_t(i) * channels + channel;
  const std::uint8_t* p = base + index * size;
  switch (packed) {
    case AV_SAMPLE_FMT_U8: return (*p - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16: { std::int16_t v; std::memcpy(&v, p, 2); return v / 32768.0f; }
    case AV_SAMPLE_FMT_S32: { std::int32_t v; std::memcpy(&v, p, 4); return static_cast<float>(v / 2147483648.0); }
    case AV_SAMPLE_FMT_S64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<float>(v / 9223372036854775808.0); }
    case AV_SAMPLE_FMT_FLT: { float v; std::memcpy(&v, p, 4); return v; }
    case AV_SAMPLE_FMT_DBL: { double v; std::memcpy(&v, p, 8); return static_cast<float>(v); }
    default: return 0.0f;
  }
}

// The sample with the largest magnitude; the first on ties, never a NaN.
float loudest(const AVFrame* f, int channels, int i) {
  float best = 0.0f, best_abs = 0.0f;
  for (int c = 0; c < channels; ++c) {
    float v = sample_at(f, c, channels, i);
    if (std::isnan(v)) continue;
    if (std::fabs(v) > best_abs) {
      best = v;
      best_abs = std::fabs(v);
    }
  }
  return best;
}

// The whole frames in `frames`; a count past the last frame number stops at
// it, where a plain conversion would wrap to an empty window.
std::uint64_t whole_frames(double frames) {
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  const double whole = std::floor(frames);
  return whole >= kBeyond ? UINT64_MAX : whole > 0 ? static_cast<std::uint64_t>(whole) : 0;
}

// Why the file cannot be read, as the system words it. Opened without
// waiting: a named pipe would hold the job until a writer came. A NUL byte
// would make the system read the path only up to it, another file.
std::optional<std::string> open_refusal(const fs::path& path) {
  auto text = [](int code) { return std::error_code(code, std::generic_category()).message(); };
  if (path.native().find('\0') != std::string::npos) return text(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return text(errno);
  struct stat st {};
  const int code = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : EINVAL;
  ::close(fd);
  if (code != 0) return text(code);
  return std::nullopt;
}

}  // namespace

std::string base64_text(const std::vector<std::int8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::expected<AudioPeaks, std::string> read_audio_peaks(const fs::path& path, double start_s, double end_s,
                                                        std::uint32_t buckets) {
  const std::uint32_t n = std::clamp<std::uint32_t>(buckets, 1, 8192);
  if (auto refused = open_refusal(path)) return std::unexpected("open " + path_text(path) + ": " + *refused);
  // The file is opened here and handed to the reader with no protocol of
  // its own: a playlist or concatenation list then cannot make it read the
  // files or addresses it names instead of this one.
  AVIOContext* io_raw = nullptr;
  AVDictionary* io_options = nullptr;
  av_dict_set(&io_options, "protocol_whitelist", "file", 0);
  int rc = avio_open2(&io_raw, ("file:" + path.string()).c_str(), AVIO_FLAG_READ, nullptr, &io_options);
  av_dict_free(&io_options);
  if (rc < 0) return std::unexpected("audio probe: " + av_text(rc));
  std::unique_ptr<AVIOContext, InputCloser> io(io_raw);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::unexpected("audio probe: " + av_text(AVERROR(ENOMEM)));
  raw->protocol_whitelist = av_strdup("none");
  if (!raw->protocol_whitelist) {
    avformat_free_context(raw);
    return std::unexpected("audio probe: " + av_text(AVERROR(ENOMEM)));
  }
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension helps the probe (some formats are known by it alone); a
  // bare name keeps the real path away from demuxers that resolve names.
  const std::string ext = path.extension().string();
  const std::string hint = ext.size() > 1 && dispatch::is_valid_utf8(ext) ? "audio" + ext : std::string();
  rc = avformat_open_input(&raw, hint.empty() ? nullptr : hint.c_str(), nullptr, nullptr);
  if (rc < 0) return std::unexpected("audio probe: " + av_text(rc));
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0) return std::unexpected("audio probe: " + av_text(rc));
  const AVCodec* codec = nullptr;
  int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  // An audio track that no decoder reads is the codec's failure, not the format's.
  if (track == AVERROR_DECODER_NOT_FOUND) return std::unexpected("codec: " + av_text(track));
  if (track < 0) return std::unexpected("audio probe: " + av_text(track));
  if (!codec) return std::unexpected(std::string("codec: no decoder"));
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected("codec: " + av_text(AVERROR(ENOMEM)));
  if ((rc = avcodec_parameters_to_context(decoder.get(), format->streams[track]->codecpar)) < 0 ||
      (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
    return std::unexpected("codec: " + av_text(rc));

  const double start = std::isnan(start_s) ? 0.0 : std::max(start_s, 0.0);
  const double end = std::isnan(end_s) ? start : std::max(end_s, start);
  double rate = format->streams[track]->codecpar->sample_rate;
  if (rate < 2) rate = 1;
  const std::uint64_t start_frame = whole_frames(start * rate);
  const std::uint64_t end_frame = whole_frames(end * rate);
  const std::uint64_t total = whole_frames((end - start) * rate);

  std::uint64_t counter = 0;
  const AVRational tb = format->streams[track]->time_base;
  if (start > 0) {
    const double units = start / av_q2d(tb);
    const auto ts = units >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(units);
    if (av_seek_frame(format.get(), track, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(decoder.get());
      counter = std::uint64_t(-1);  // set from the first decoded frame's time
    }
  }
  const std::uint64_t stop_at = end_frame;
  file_metadata::WaveformAccumulator acc(n, total != 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  // A window shorter than a frame can still cover one frame boundary, so a
  // total of 0 reads on to the end frame like any other window.
  bool done = false;
  auto take_frames = [&] {
    while (!done && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      if (counter == std::uint64_t(-1)) {
        // The frame the reader actually reached after the seek.
        const std::int64_t pts = frame->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : frame->best_effort_timestamp;
        counter = static_cast<std::uint64_t>(std::max<double>(0, std::floor(pts * av_q2d(tb) * rate)));
      }
      const int channels = std::max(1, frame->ch_layout.nb_channels);
      for (int i = 0; i < frame->nb_samples; ++i) {
        if (counter >= stop_at) {
          done = true;
          break;
        }
        const float v = loudest(frame.get(), channels, i);
        if (counter >= start_frame) acc.push(v);
        ++counter;
      }
      av_frame_unref(frame.get());
    }
  };
  while (!done && av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index != track || avcodec_send_packet(decoder.get(), packet.get()) < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_unref(packet.get());
    take_frames();
  }
  // Some decoders hold the last samples back until told the stream ended.
  if (!done && avcodec_send_packet(decoder.get(), nullptr) >= 0) take_frames();
  auto bytes = acc.finish();
  return AudioPeaks{n, std::move(bytes)};
}

void install_audio_peaks_command(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  set_blocking_body(d, "audio_peaks", state, [state](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    auto path = dispatch::read_string(a, "absPath");
    if (!path) return std::unexpected(path.error());
    auto number = [&](std::string_view key) -> std::expected<double, json> {
      const json* v = a.get(key);
      if (!v || !v->is_number()) return std::unexpected(dispatch::arg_error(a, key, v ? dispatch::type_error_text(*v, "f64") : "missing value"));
      return v->get<double>();
    };
    auto start = number("startS");
    if (!start) return std::unexpected(start.error());
    auto end = number("endS");
    if (!end) return std::unexpected(end.error());
    const json* b = a.get("buckets");
    if (!b) return std::unexpected(dispatch::arg_error(a, "buckets", "missing value"));
    if (auto fault = dispatch::unsigned_fault(*b, UINT32_MAX, "u32"))
      return std::unexpected(dispatch::arg_error(a, "buckets", *fault));
    auto confined = confine_page_path(*state, *path);
    if (!confined) return std::unexpected(json(confined.error()));
    const auto buckets = static_cast<std::uint32_t>(b->get<std::uint64_t>());
    auto joined = spawn_blocking_job(*state, [path = std::move(*confined), start = *start, end = *end, buckets] {
                    return read_audio_peaks(path, start, end, buckets);
                  }).join();
    if (!joined) return std::unexpected(json("audio peaks join: " + joined.error()));
    auto& peaks = *joined;
    if (!peaks) return std::unexpected(json(peaks.error()));
    json out = json::object();
    out["buckets"] = peaks->buckets;
    out["peaks"] = base64_text(peaks->peaks);
    return out;
  });
}

}  // namespace tw2::commands::media
