#pragma once
// `audio_peaks`: the lowest and highest sample of each of n buckets over a
// time window of an audio file, for the page's waveform. The loudest channel
// stands for each frame; reading stops at the window's end. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

struct AudioPeaks {
  std::uint32_t buckets = 0;
  std::vector<std::int8_t> peaks;  // minimum, maximum per bucket
};

// `buckets` is limited to 1..8192. Errors: "open {}: {}" ("Invalid argument"
// for a pipe, a device or a path holding a NUL byte, never waited on),
// "audio probe: {}", "codec: {}".
std::expected<AudioPeaks, std::string> read_audio_peaks(const std::filesystem::path& path, double start_s,
                                                        double end_s, std::uint32_t buckets);

// Standard Base64 with "=" padding.
std::string base64_text(const std::vector<std::int8_t>& bytes);

void install_audio_peaks_command(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

}  // namespace tw2::commands::media
