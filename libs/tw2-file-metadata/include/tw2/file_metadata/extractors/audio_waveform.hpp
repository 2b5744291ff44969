#pragma once
// Audio files: the whole file decoded once and folded into min/max buckets,
// drawn as a 512 × 128 waveform picture, with 2048 peak pairs (Base64) and
// the duration, sample rate and channel count as metadata.

#include <cstdint>
#include <limits>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Folds a stream of samples into at most 2 × target buckets: when the list
// fills up, neighbours merge and each bucket covers twice the samples.
class WaveformAccumulator {
 public:
  // `total_frames` when the track announces it.
  WaveformAccumulator(std::size_t target, std::optional<std::uint64_t> total_frames);
  void push(float v);
  // `target` pairs of signed bytes (minimum, maximum), scaled by 127.
  std::vector<std::int8_t> finish();
  std::size_t bucket_count() const { return buckets_.size(); }

 private:
  std::size_t target_;
  std::uint64_t per_bucket_ = 1;
  std::vector<std::pair<float, float>> buckets_;
  float min_ = std::numeric_limits<float>::infinity();
  float max_ = -std::numeric_limits<float>::infinity();
  std::uint64_t count_ = 0;
};

// The waveform picture of a peak list, 512 × 128 RGBA.
std::vector<std::uint8_t> draw_waveform(const std::vector<std::int8_t>& peaks);

class AudioWaveformExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override {
    return {"wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf"};
  }
  // Failures: "audio probe: {}", "no audio track", "codec: {}", "no audio
  // samples decoded".
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
