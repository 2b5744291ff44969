/*
 * Turns an audio file held in memory into a waveform picture and a JSON record of its peaks.
 * FFmpeg demuxes and decodes the first usable audio track; each decoded frame of samples is
 * reduced to one value per time step and pushed into an accumulator of min/max buckets. Once the
 * decoder is flushed, the accumulator is resampled to a fixed number of signed 8-bit pairs. Those
 * pairs feed both the drawing, which is encoded as WebP, and the base64 text in the metadata.
 * Memory for peaks stays bounded however long the track is.
 */
#include "tw2/file_metadata/extractors/audio_waveform.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "extractors/av_memory_input.hpp"

namespace tw2::file_metadata {

// The length hint sets the starting bucket size. With 2048 buckets and 10,000,000 frames, each
// bucket takes 4882 frames, and the 1664 left over form a partial bucket that finish() folds in.
// Without a hint, or with a short one, the bucket size keeps its initial value and push() grows it
// as needed. Target is at least 1, so the divisions by it are defined.
WaveformAccumulator::WaveformAccumulator(std::size_t target, std::optional<std::uint64_t> total_frames)
    : target_(target < 2 ? 1 : target) {
  if (total_frames && *total_frames / target_ > 1) per_bucket_ = *total_frames / target_;
}

void WaveformAccumulator::push(float v) {
  // A NaN still counts towards the bucket's length, so timing holds, but leaves min and max alone.
  // A bucket of nothing but NaN keeps min above max, which finish() recognises as empty.
  if (!std::isnan(v)) {
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  if (++count_ < per_bucket_) return;
  buckets_.emplace_back(min_, max_);
  min_ = std::numeric_limits<float>::infinity();
  max_ = -std::numeric_limits<float>::infinity();
  count_ = 0;
  // At twice the target, neighbours are merged and the bucket size doubles: 4096 buckets of 100
  // frames become 2048 of 200. This happens just after a bucket closes, so no half-filled bucket
  // of the old size is pending. Merging in place works because slot i reads from 2i and 2i+1,
  // which have not been overwritten yet.
  if (buckets_.size() >= 2 * target_) {
    for (std::size_t i = 0; i < target_; ++i)
      buckets_[i] = {std::min(buckets_[2 * i].first, buckets_[2 * i + 1].first),
                     std::max(buckets_[2 * i].second, buckets_[2 * i + 1].second)};
    buckets_.resize(target_);
    per_bucket_ *= 2;
  }
}

std::vector<std::int8_t> WaveformAccumulator::finish() {
  // The last, partly filled bucket is kept, so the tail of the track is not lost.
  if (count_ > 0) buckets_.emplace_back(min_, max_), count_ = 0;
  const std::size_t b = buckets_.size();
  std::vector<std::int8_t> out;
  out.reserve(2 * target_);
  // Clamping first keeps loud float samples from overflowing the cast. The range is -127 to 127,
  // and 0.5 becomes 63.5, rounded to 64.
  auto scaled = [](float v) { return static_cast<std::int8_t>(std::round(std::clamp(v, -1.0f, 1.0f) * 127.0f)); };
  for (std::size_t i = 0; i < target_; ++i) {
    // Spreads b buckets over the target slots. With 2049 buckets and 2048 slots, the last slot
    // covers buckets 2047 and 2048. With fewer buckets than slots, from + 1 makes slots repeat a
    // bucket. With none, the range is empty and the pair is 0, 0, so the result has 2 * target_
    // values in every case.
    const std::size_t from = i * b / target_;
    const std::size_t to = std::min(std::max((i + 1) * b / target_, from + 1), b);
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (std::size_t k = from; k < to; ++k) lo = std::min(lo, buckets_[k].first), hi = std::max(hi, buckets_[k].second);
    if (from < to && lo <= hi) {
      out.push_back(scaled(lo));
      out.push_back(scaled(hi));
    } else {
      out.push_back(0);
      out.push_back(0);
    }
  }
  return out;
}

// Expects pairs of low and high peaks, as finish() returns them. 2048 pairs over 512 columns gives
// four pairs per column.
std::vector<std::uint8_t> draw_waveform(const std::vector<std::int8_t>& peaks) {
  constexpr int kWidth = 512, kHeight = 128;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  // Every pixel gets the colour with zero alpha, so drawing a column below needs to change alpha
  // alone.
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 0x32, rgba[i + 1] = 0xA2, rgba[i + 2] = 0xFA, rgba[i + 3] = 0;
  const std::size_t n = peaks.size() / 2;
  for (int x = 0; x < kWidth; ++x) {
    const std::size_t from = n * x / kWidth;
    const std::size_t to = std::min(std::max(n * (x + 1) / kWidth, from + 1), n);
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
    for (std::size_t k = from; k < to; ++k) {
      low = std::min(low, peaks[2 * k] / 127.0);
      high = std::max(high, peaks[2 * k + 1] / 127.0);
    }
    // No pairs fall in this column, as with empty input, so it stays transparent.
    if (!(low <= high)) continue;
    // Maps -1 to row 0 and 1 to row 127, so the low peak gives the upper end of the bar. Silence
    // maps to 63.5, truncated to 63 at both ends, which still draws a line one pixel high.
    const int top = static_cast<int>(std::trunc(std::clamp(63.5 + 63.5 * low, 0.0, 127.0)));
    const int bottom = static_cast<int>(std::trunc(std::clamp(63.5 + 63.5 * high, 0.0, 127.0)));
    for (int y = top; y <= bottom; ++y) rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4 + 3] = 0xFF;
  }
  return rgba;
}

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The loudest channel's sample of every frame, pushed in order. One switch
// per decoded frame keeps the per-sample loop free of format tests.
template <class T, class Scale>
std::uint64_t push_frames(const AVFrame* f, bool planar, int channels, Scale scale, WaveformAccumulator& acc) {
  const int n = f->nb_samples;
  for (int i = 0; i < n; ++i) {
    // Starting below zero lets the first non-NaN sample win even when it is 0. The sign is kept:
    // 0.2 and -0.7 give -0.7. If every channel is NaN, the frame counts as 0.
    float best = 0.0f, best_abs = -1.0f;
    for (int c = 0; c < channels; ++c) {
      T raw;
      const auto* base = planar ? f->extended_data[c] : f->extended_data[0];
      // Interleaved samples sit frame by frame, so channel 1 of frame 5 in stereo is at 5 * 2 + 1
      // = 11. Planar data has one array per channel, reached through extended_data because data[]
      // has a limited number of slots.
      const std::size_t index = planar ? static_cast<std::size_t>(i) : static_cast<std::size_t>(i) * channels + c;
      std::memcpy(&raw, base + index * sizeof(T), sizeof(T));
      const float v = scale(raw);
      if (std::fabs(v) > best_abs) best = v, best_abs = std::fabs(v);
    }
    acc.push(best);
  }
  return static_cast<std::uint64_t>(n);
}

// Scales integer formats to about -1 to 1; unsigned 8-bit is centred on 128, so 0 gives -1 and 255
// gives 0.992. Float formats pass unclamped, since finish() clamps. An unhandled format adds
// nothing to the count, and if no frame adds any, extract() reports that no samples were decoded.
std::uint64_t push_decoded(const AVFrame* f, int channels, WaveformAccumulator& acc) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: return push_frames<std::uint8_t>(f, planar, channels, [](std::uint8_t v) { return (v - 128) / 128.0f; }, acc);
    case AV_SAMPLE_FMT_S16: return push_frames<std::int16_t>(f, planar, channels, [](std::int16_t v) { return v * (1.0f / 32768.0f); }, acc);
    case AV_SAMPLE_FMT_S32:
      return push_frames<std::int32_t>(f, planar, channels, [](std::int32_t v) { return static_cast<float>(v / 2147483648.0); }, acc);
    case AV_SAMPLE_FMT_S64:
      return push_frames<std::int64_t>(f, planar, channels, [](std::int64_t v) { return static_cast<float>(v / 9223372036854775808.0); }, acc);
    case AV_SAMPLE_FMT_FLT: return push_frames<float>(f, planar, channels, [](float v) { return v; }, acc);
    case AV_SAMPLE_FMT_DBL: return push_frames<double>(f, planar, channels, [](double v) { return static_cast<float>(v); }, acc);
    default: return 0;
  }
}

struct AvFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVIOContext* io) const {
    // The buffer is freed through the context because FFmpeg may have replaced the one first
    // passed in, and avio_context_free does not release it.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

std::string base64(const std::vector<std::int8_t>& bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, which the resize then
  // drops. 4096 peak bytes become 5464 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

ExtractResult AudioWaveformExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                              std::optional<std::string_view>, std::optional<std::string_view>) const {
  detail::prepare_ffmpeg_for_outside_files();
  // The I/O context keeps a pointer to this object, so it must be declared before it and outlive
  // it.
  detail::AvMemoryInput input{content, 0};
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
  if (!buffer) return std::unexpected(ExtractError::failed("audio probe: out of memory"));
  std::unique_ptr<AVIOContext, AvFree> io(avio_alloc_context(buffer, kBuffer, 0, &input, detail::av_memory_read,
                                                             nullptr, detail::av_memory_seek));
  if (!io) {
    // The buffer has no owner until the context exists, so this path frees it by hand.
    av_free(buffer);
    return std::unexpected(ExtractError::failed("audio probe: out of memory"));
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::unexpected(ExtractError::failed("audio probe: out of memory"));
  if (!detail::refuse_nested_inputs(raw)) {
    avformat_free_context(raw);
    return std::unexpected(ExtractError::failed("audio probe: out of memory"));
  }
  raw->pb = io.get();
  // Marks the I/O context as the caller's, so closing the format leaves it for `io` to free.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure FFmpeg frees the context itself, so `raw` must not be freed here.
  if (int rc = avformat_open_input(&raw, nullptr, nullptr, nullptr); rc < 0)
    return std::unexpected(ExtractError::failed("audio probe: " + av_error_text(rc)));
  // Declared after `io`, so it is destroyed first, while its I/O context is still valid.
  std::unique_ptr<AVFormatContext, AvFree> format(raw);
  if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
    return std::unexpected(ExtractError::failed("audio probe: " + av_error_text(rc)));
  // The first audio track with a codec the container names (a cover picture
  // may come first in MP3 and MP4 files).
  int track = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const auto* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return std::unexpected(ExtractError::failed("no audio track"));
  AVStream* stream = format->streams[track];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::unexpected(ExtractError::failed(std::string("codec: no decoder for ") + avcodec_get_name(stream->codecpar->codec_id)));
  std::unique_ptr<AVCodecContext, AvFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(ExtractError::failed("codec: out of memory"));
  if (int rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar); rc < 0)
    return std::unexpected(ExtractError::failed("codec: " + av_error_text(rc)));
  if (int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
    return std::unexpected(ExtractError::failed("codec: " + av_error_text(rc)));

  const int sample_rate = std::max(0, stream->codecpar->sample_rate);
  const int channels = stream->codecpar->ch_layout.nb_channels > 0 ? stream->codecpar->ch_layout.nb_channels : 1;
  std::optional<std::uint64_t> total_frames;
  // Converts stream ticks to sample frames: 90000 ticks of 1/90000 s at 48000 Hz give 48000. The
  // figure only sizes buckets and gives the duration, so decoding may yield more or fewer frames.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && sample_rate > 0)
    total_frames = static_cast<std::uint64_t>(av_rescale_q(stream->duration, stream->time_base, AVRational{1, sample_rate}));
  double duration = total_frames && sample_rate ? static_cast<double>(*total_frames) / sample_rate : 0.0;

  constexpr std::size_t kBuckets = 2048;
  WaveformAccumulator accumulator(kBuckets, total_frames);
  std::uint64_t pushed = 0;
  std::unique_ptr<AVPacket, AvFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, AvFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(ExtractError::failed("codec: out of memory"));
  // One packet can yield several frames or none, so frames are taken until the decoder reports
  // that it needs input or has ended.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      // The frame's own channel count comes first, since it describes the layout of the samples
      // about to be read.
      const int c = std::max(1, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels);
      pushed += push_decoded(frame.get(), c, accumulator);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    // Packets of other tracks, and those the decoder rejects, are skipped; the unref below runs
    // for them too.
    if (packet->stream_index == track && avcodec_send_packet(decoder.get(), packet.get()) >= 0) drain();
    av_packet_unref(packet.get());
  }
  // A null packet makes the decoder release the frames it still holds back; without it the end of
  // the track could be missing.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) drain();
  if (pushed == 0) return std::unexpected(ExtractError::failed("no audio samples decoded"));
  // When the container gave no usable length, the duration comes from the decoded count: 96000
  // frames at 48000 Hz is 2 s.
  if (!(duration > 0) && sample_rate != 0) duration = static_cast<double>(pushed) / sample_rate;

  const auto peaks = accumulator.finish();
  // The size given here must match the width and height fixed in draw_waveform.
  auto encoded = encode_thumbnail_webp(RgbaPicture{draw_waveform(peaks), 512, 128}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  nlohmann::json metadata = nlohmann::json::object();
  metadata["waveform_peaks"] = base64(peaks);
  metadata["waveform_buckets"] = kBuckets;
  // JSON has no infinity or NaN, so such a duration is written as null.
  metadata["duration_s"] = std::isfinite(duration) ? nlohmann::json(duration) : nlohmann::json(nullptr);
  metadata["sample_rate"] = sample_rate;
  metadata["channels"] = channels;
  return ExtractOutput{std::move(*encoded), std::move(metadata)};
}

}  // namespace tw2::file_metadata
