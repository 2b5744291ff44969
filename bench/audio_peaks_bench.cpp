// Waveform picture and peaks of a 10-minute 44.1 kHz stereo 16-bit WAV (made
// in memory for this benchmark), decoded and folded in one pass; prints the
// median wall time of the rounds (target: under 200 ms).
//   --rounds N   rounds (default 7)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "tw2/file_metadata/extractors/audio_waveform.hpp"

namespace {

// Builds a 44-byte header and 26,460,000 frames of 4 bytes, 105,840,000 bytes of samples, which
// still fits the 32-bit size fields.
std::vector<std::uint8_t> ten_minute_wav() {
  const std::uint32_t rate = 44100, frames = rate * 600;
  const std::uint16_t channels = 2;
  std::vector<std::uint8_t> out;
  out.reserve(44 + static_cast<std::size_t>(frames) * channels * 2);
  // WAV numbers are little-endian: shifting out the low byte first gives that order on any host.
  auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k))); };
  auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8)); };
  const std::uint32_t data = frames * channels * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8 bytes of tag and length: 44 - 8 = 36, plus the samples.
  u32(36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  u32(data);
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The integer division makes loudness step once a second: second 0 is silent, second 6 peaks
    // near 20000 * 6 / 7 = 17143, then it repeats. That stays inside 16 bits, so the negated right
    // channel fits too.
    const auto v = static_cast<std::int16_t>(std::lround(std::sin(f * 0.0627) * 20000.0 * ((f / rate) % 7) / 7.0));
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(-v));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 7;
  const auto wav = ten_minute_wav();
  tw2::file_metadata::AudioWaveformExtractor extractor;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = extractor.extract(wav, 512, "wav", std::nullopt);
    const auto end = std::chrono::steady_clock::now();
    // Tested after the clock stops; one failed round ends the benchmark without a median.
    if (!out) {
      std::fprintf(stderr, "extraction failed: %s\n", out.error().text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  // With an even number of rounds this picks the upper middle value, not the mean of two: for 8
  // rounds, `ms[4]`, the fifth smallest.
  std::sort(ms.begin(), ms.end());
  std::printf("audio peaks of a 10-minute stereo WAV (%.1f MiB): median %.1f ms over %d rounds (target < 200 ms)\n",
              wav.size() / 1048576.0, ms[ms.size() / 2], rounds);
  return 0;
}
