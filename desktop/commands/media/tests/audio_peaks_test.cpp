#include "tw2/commands/media/audio_peaks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/file_metadata/ffmpeg/ffmpeg_run.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string u16le(std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }

// A 16-bit stereo WAV of `frames` frames: left and right from the functions.
std::string stereo_wav(int rate, int frames, float (*left)(int), float (*right)(int)) {
  std::string data;
  for (int i = 0; i < frames; ++i)
    for (float v : {left(i), right(i)}) data += u16le(std::uint16_t(std::int16_t(std::lround(v * 32767))));
  using test_support::u32le;
  return "RIFF" + u32le(std::uint32_t(36 + data.size())) + "WAVEfmt " + u32le(16) + u16le(1) + u16le(2) +
         u32le(std::uint32_t(rate)) + u32le(std::uint32_t(rate * 4)) + u16le(4) + u16le(16) + "data" +
         u32le(std::uint32_t(data.size())) + data;
}

class AudioPeaksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wav = dir.path() / "tone.wav";
    // One second at 8000 Hz: the first half loud on the left, the second quiet.
    test_support::write_file(wav, stereo_wav(8000, 8000, [](int i) { return i < 4000 ? -0.9f : 0.1f; },
                                             [](int i) { return i < 4000 ? 0.5f : -0.2f; }));
  }
  tw2::testing::TempDir dir;
  fs::path wav;
};

TEST_F(AudioPeaksTest, BucketsHoldTheLoudestChannel) {
  auto peaks = read_audio_peaks(wav, 0, 1, 2);
  ASSERT_TRUE(peaks) << peaks.error();
  ASSERT_EQ(peaks->buckets, 2u);
  ASSERT_EQ(peaks->peaks.size(), 4u);
  EXPECT_EQ(peaks->peaks[0], -114) << "-0.9 beats 0.5";
  EXPECT_EQ(peaks->peaks[1], -114);
  EXPECT_EQ(peaks->peaks[2], -25) << "-0.2 beats 0.1";
  EXPECT_EQ(peaks->peaks[3], -25);
  EXPECT_EQ(base64_text(peaks->peaks).size(), 8u);
  EXPECT_TRUE(base64_text(peaks->peaks).ends_with("=="));
  EXPECT_EQ(base64_text({'M', 'a', 'n'}), "TWFu");

  // The second half only.
  auto late = read_audio_peaks(wav, 0.5, 1, 1);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->peaks, (std::vector<std::int8_t>{-25, -25}));
}

// A list naming the tone beside it is not the tone.
TEST_F(AudioPeaksTest, AListOfOtherFilesIsNotFollowed) {
  const fs::path list = dir.path() / "list.wav";
  test_support::write_file(list, "ffconcat version 1.0\nfile tone.wav\n");
  auto peaks = read_audio_peaks(list, 0, 1, 2);
  ASSERT_FALSE(peaks);
  EXPECT_TRUE(peaks.error().starts_with("audio probe: ")) << peaks.error();
}

TEST_F(AudioPeaksTest, WindowAndBucketLimits) {
  EXPECT_EQ(read_audio_peaks(wav, 0, 1, 0)->buckets, 1u);
  EXPECT_EQ(read_audio_peaks(wav, 0, 1, 100000)->buckets, 8192u);
  auto empty = read_audio_peaks(wav, 0.8, 0.2, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->peaks, std::vector<std::int8_t>(6, 0));
  EXPECT_EQ(read_audio_peaks(wav, -5, 1, 2)->peaks, read_audio_peaks(wav, 0, 1, 2)->peaks);
  // Frames 0.8 to 1.4: shorter than a frame, yet frame 0 lies inside.
  auto sliver = read_audio_peaks(wav, 0.8 / 8000, 1.4 / 8000, 2);
  ASSERT_TRUE(sliver);
  EXPECT_EQ(sliver->peaks, (std::vector<std::int8_t>{-114, -114, -114, -114}));
  auto missing = read_audio_peaks(dir.path() / "none.wav", 0, 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir.path() / "none.wav").string() + ": No such file or directory");
  test_support::write_file(dir.path() / "noise.wav", "not audio at all");
  EXPECT_EQ(read_audio_peaks(dir.path() / "noise.wav", 0, 1, 2).error().rfind("audio probe: ", 0), 0u);
}

// Neither waited on nor read as another file: a named pipe with no writer,
// and a name that the system would read only up to its NUL byte (the tone).
TEST_F(AudioPeaksTest, AFileThatIsNoPlainFileIsRefusedAtOnce) {
  const fs::path pipe = dir.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path cut(wav.native() + std::string(1, '\0') + ".mp3");
  for (const fs::path& path : {pipe, cut}) {
    auto peaks = read_audio_peaks(path, 0, 1, 2);
    ASSERT_FALSE(peaks) << path_text(path);
    EXPECT_EQ(peaks.error(), "open " + path_text(path) + ": Invalid argument");
  }
}

TEST_F(AudioPeaksTest, AWindowBeyondTheFrameRangeEndsAtTheLastFrame) {
  // The frame numbers of such times do not fit: the window reaches as far as frames go.
  // The file's frames then fill one pair, spread over both buckets.
  for (double end : {1e20, 1e300}) {
    auto wide = read_audio_peaks(wav, 0, end, 2);
    ASSERT_TRUE(wide) << end;
    EXPECT_EQ(wide->peaks, (std::vector<std::int8_t>{-114, -25, -114, -25})) << end;
  }
  auto late = read_audio_peaks(wav, 1e300, 1e300, 2);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->peaks, std::vector<std::int8_t>(4, 0));
}

TEST_F(AudioPeaksTest, AnAudioTrackWithoutADecoderIsACodecFailure) {
  // A WAV whose format tag names no codec: its track is found, its decoder is not.
  std::string wave = stereo_wav(8000, 800, [](int) { return 0.5f; }, [](int) { return 0.5f; });
  wave.replace(20, 2, u16le(0x7a3b));
  test_support::write_file(dir.path() / "odd.wav", wave);
  auto peaks = read_audio_peaks(dir.path() / "odd.wav", 0, 1, 2);
  ASSERT_FALSE(peaks);
  EXPECT_EQ(peaks.error().rfind("codec: ", 0), 0u) << peaks.error();
}

// Raw A-law has no signature: only its extension tells what it is.
TEST_F(AudioPeaksTest, TheExtensionHelpsRecogniseTheFormat) {
  test_support::write_file(dir.path() / "tone.al", std::string(4000, '\xaa'));  // 32256 of 32768 each
  auto peaks = read_audio_peaks(dir.path() / "tone.al", 0, 0.5, 1);
  ASSERT_TRUE(peaks) << peaks.error();
  EXPECT_EQ(peaks->peaks, (std::vector<std::int8_t>{125, 125}));
}

// A WMA decoder gives its last block only when told the stream ended: a
// file silent but for its last 20 ms at 0.5 still shows that end.
TEST_F(AudioPeaksTest, TheDecodersLastSamplesCount) {
  const fs::path wma = dir.path() / "end.wma";
  auto made = file_metadata::ffmpeg::run_ffmpeg(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "aevalsrc=if(gt(t\\,0.98)\\,0.5\\,0):d=1:s=22050",
       "-c:a", "wmav2", "-y", wma.string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(made) << made.error().text();
  auto peaks = read_audio_peaks(wma, 0, 1, 1);
  ASSERT_TRUE(peaks) << peaks.error();
  ASSERT_EQ(peaks->peaks.size(), 2u);
  EXPECT_GT(peaks->peaks[1], 50) << "the loud end";
}

TEST_F(AudioPeaksTest, TheCommandReadsOnlyConfinedFiles) {
  testing::CommandHarness h;
  auto state = std::make_shared<MediaState>();
  state->registry = h.context.registry;
  install_audio_peaks_command(h.dispatcher(), state);
  json args = {{"absPath", wav.string()}, {"startS", 0}, {"endS", 1}, {"buckets", 2}};
  EXPECT_EQ(h.error("audio_peaks", args), "path " + wav.string() + " is outside the open projects");
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = dir.path();
  h.context.registry->replace(p);
  auto reply = h.ok("audio_peaks", args);
  EXPECT_EQ(reply["buckets"], 2);
  EXPECT_EQ(reply["peaks"], base64_text({-114, -114, -25, -25}));
}

TEST_F(AudioPeaksTest, AnIntegerOutsideTheBucketRangeIsAWrongValue) {
  testing::CommandHarness h;
  install_audio_peaks_command(h.dispatcher(), std::make_shared<MediaState>());
  const std::string prefix = "invalid args `buckets` for command `audio_peaks`: ";
  const std::pair<json, std::string> cases[] = {
      {-1, "invalid value: integer `-1`, expected u32"},
      {4294967296ll, "invalid value: integer `4294967296`, expected u32"},
      {18446744073709551615ull, "invalid value: integer `18446744073709551615`, expected u32"},
      {2.5, "invalid type: floating point `2.5`, expected u32"},
      {"2", "invalid type: string \"2\", expected u32"},
  };
  for (const auto& [buckets, reason] : cases)
    EXPECT_EQ(h.error("audio_peaks", {{"absPath", wav.string()}, {"startS", 0}, {"endS", 1}, {"buckets", buckets}}),
              prefix + reason)
        << buckets.dump();
}

}  // namespace
}  // namespace tw2::commands::media
