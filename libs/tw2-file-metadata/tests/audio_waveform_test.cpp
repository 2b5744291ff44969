/*
 * Tests the waveform extractor from input bytes to metadata and thumbnail, and its accumulator
 * directly. Most inputs are WAV files built in memory from a sample function, which makes the
 * expected peaks computable by hand; one test has ffmpeg make an MP3. Peaks arrive as Base64 text
 * and are decoded to signed bytes, a minimum and a maximum per bucket in turn.
 */
#include "tw2/file_metadata/extractors/audio_waveform.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

// A 16-bit PCM RIFF file of `frames` frames made by `sample(frame, channel)`.
std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                              const std::function<double(std::uint32_t, int)>& sample) {
  std::vector<std::uint8_t> out;
  // RIFF numbers are little-endian, so the lowest byte goes first whatever the host's byte order.
  auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k))); };
  auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8)); };
  // Two bytes per sample: 8000 mono frames make 16000 bytes.
  const std::uint32_t data = frames * channels * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte head. 36 is what else precedes the samples: 4 for
  // WAVE, 24 for the fmt chunk and 8 for the data chunk's head.
  u32(36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // In order: chunk length, format 1 (PCM), channels, rate, bytes per second, bytes per frame and
  // bits per sample.
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(static_cast<std::uint16_t>(channels * 2)), u16(16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  u32(data);
  // Channels are interleaved frame by frame. Samples must stay within -1 to 1 to fit 16 bits; 0.8
  // becomes 26214.
  for (std::uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(sample(f, c) * 32767))));
  return out;
}

std::vector<std::int8_t> peaks_of(const nlohmann::json& metadata) {
  const std::string text = metadata["waveform_peaks"];
  std::vector<unsigned char> raw(text.size());
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::vector<std::int8_t> out(raw.begin(), raw.begin() + n);
  // 2048 buckets of two values are 4096 bytes. Base64 works in groups of three, so the decoder
  // returns 4098, the last two being padding.
  out.resize(4096);  // the decoder keeps the padding's bytes
  return out;
}

TEST(AudioWaveform, SilenceIsOneRowAndZeroPeaks) {
  AudioWaveformExtractor extractor;
  auto out = extractor.extract(wav(8000, 1, 8000, [](auto, int) { return 0.0; }), 512, "wav", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  const auto& m = *out->metadata;
  EXPECT_EQ(m["waveform_buckets"], 2048);
  EXPECT_EQ(m["sample_rate"], 8000);
  EXPECT_EQ(m["channels"], 1);
  EXPECT_DOUBLE_EQ(m["duration_s"].get<double>(), 1.0);
  for (auto p : peaks_of(m)) ASSERT_EQ(p, 0);
  ASSERT_EQ(out->thumbnail->width, 512u);
  ASSERT_EQ(out->thumbnail->height, 128u);
  int w = 0, h = 0;
  auto* px = WebPDecodeRGBA(out->thumbnail->bytes.data(), out->thumbnail->bytes.size(), &w, &h);
  // Checks the alpha of column 100 in each row: silence draws a line one pixel thick at row 63 of
  // 128 and leaves the rest transparent.
  for (int y = 0; y < h; ++y) EXPECT_EQ(px[(y * w + 100) * 4 + 3], y == 63 ? 0xFF : 0) << y;
  WebPFree(px);
}

TEST(AudioWaveform, LoudestChannelAndShortFilesFillEveryPair) {
  AudioWaveformExtractor extractor;
  // 1000 frames: fewer than the buckets, so pairs repeat buckets. The right
  // channel is louder and wins.
  auto out = extractor.extract(wav(44100, 2, 1000, [](std::uint32_t f, int c) {
                                 // The sine runs through about eight periods in 1000 frames, so
                                 // both extremes are reached.
                                 return (c ? 0.8 : 0.1) * std::sin(f * 0.05);
                               }), 256, "wav", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  const auto peaks = peaks_of(*out->metadata);
  int top = 0, bottom = 0;
  // Even positions hold minima and odd ones maxima.
  for (std::size_t i = 0; i < peaks.size(); i += 2) bottom = std::min<int>(bottom, peaks[i]), top = std::max<int>(top, peaks[i + 1]);
  // 0.8 * 127 is about 102. The left channel alone would give about 13, and an average of the two
  // about 57.
  EXPECT_NEAR(top, 102, 2);
  EXPECT_NEAR(bottom, -102, 2);
  EXPECT_EQ((*out->metadata)["channels"], 2);
  EXPECT_EQ(out->thumbnail->width, 256u);
  EXPECT_EQ(out->thumbnail->height, 64u);
}

TEST(AudioWaveform, AccumulatorMergesWithoutAFrameCount) {
  // Without a frame count the bucket width cannot be worked out beforehand, so buckets have to be
  // merged as samples arrive.
  WaveformAccumulator acc(4, std::nullopt);
  for (int i = 0; i < 100; ++i) acc.push(i % 2 ? 0.5f : -0.5f);
  // While samples come in, up to twice the requested 4 buckets may exist; finish() brings them to
  // 4 pairs, hence 8 values.
  EXPECT_LE(acc.bucket_count(), 8u);
  const auto peaks = acc.finish();
  ASSERT_EQ(peaks.size(), 8u);
  for (std::size_t i = 0; i < 8; i += 2) {
    // 0.5 * 127 = 63.5, rounded away from zero. The signs alternate from sample to sample, so each
    // merged bucket has to show both extremes.
    EXPECT_EQ(peaks[i], -64);
    EXPECT_EQ(peaks[i + 1], 64);
  }
}

TEST(AudioWaveform, Mp3MadeByFfmpegDecodes) {
  vossel::testing::TempDir dir;
  const auto file = dir.path() / "tone.mp3";
  const std::string command = "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=2 -ac 1 -ar 22050 '" +
                              file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "ffmpeg (installed by scripts/bootstrap) is needed";
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AudioWaveformExtractor extractor;
  auto out = extractor.extract(bytes, 512, "mp3", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out->metadata)["sample_rate"], 22050);
  EXPECT_EQ((*out->metadata)["channels"], 1);
  // MP3 stores whole frames and encoders add padding, so the length is only close to 2 s.
  EXPECT_NEAR((*out->metadata)["duration_s"].get<double>(), 2.0, 0.1);
  int top = 0;
  for (auto p : peaks_of(*out->metadata)) top = std::max<int>(top, p);
  // The encoding is lossy, so the test asks for a clearly audible peak and no exact value.
  EXPECT_GT(top, 10);
}

TEST(AudioWaveform, NotAudioFailsWithTheProbeMessage) {
  AudioWaveformExtractor extractor;
  // One repeated byte value carries no audio header, so the failure has to come from the probe.
  auto out = extractor.extract(std::vector<std::uint8_t>(3000, 0x42), 256, "mp3", std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("extraction failed: audio probe: ")) << out.error().text();
  auto truncated = wav(8000, 1, 100, [](auto, int) { return 0.3; });
  // 44 bytes are exactly the header: the file still announces 200 bytes of samples but holds none.
  truncated.resize(44);
  auto empty = extractor.extract(truncated, 256, "wav", std::nullopt);
  ASSERT_FALSE(empty);
}

TEST(AudioWaveform, ListsOfOtherFilesAreNotFollowed) {
  // The preview of one file reads nothing else, whatever the file names.
  vossel::testing::TempDir dir;
  const auto sound = wav(8000, 1, 8000, [](std::uint32_t f, int) { return 0.5 * std::sin(f * 0.1); });
  // The temporary stream is destroyed at the end of this statement, so the file is fully written
  // before a list refers to it.
  std::ofstream(dir.path() / "other.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(sound.data()), static_cast<std::streamsize>(sound.size()));
  // One list names the sound by a relative path, the other by an absolute one.
  const std::string lists[] = {
      "ffconcat version 1.0\nfile other.wav\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + (dir.path() / "other.wav").string() + "\n#EXT-X-ENDLIST\n",
  };
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // where the relative name points
  AudioWaveformExtractor extractor;
  for (const auto& list : lists) {
    auto out = extractor.extract(std::vector<std::uint8_t>(list.begin(), list.end()), 256, "wav", std::nullopt);
    // other.wav is a valid sound, so a success here would mean that the list had been followed.
    ASSERT_FALSE(out) << list;
    EXPECT_TRUE(out.error().text().starts_with("extraction failed: audio probe: ")) << out.error().text();
  }
  // The working directory belongs to the whole process, so it is put back for later tests, and
  // before the temporary folder is destroyed.
  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace tw2::file_metadata
