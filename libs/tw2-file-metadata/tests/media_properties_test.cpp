#include "tw2/file_metadata/extractors/media_properties.hpp"
#include "tw2/file_metadata/extractors/camera_raw.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tw2/file_metadata/provider/registry.hpp"
#include "vossel/testing/temp_dir.hpp"

extern "C" {
#include <libavutil/mem.h>
}

namespace tw2::file_metadata {
namespace {

using MK = MediaStreamKind;

// A file made by the ffmpeg command line from `arguments` (inputs and codec
// options) into `name`.
std::vector<std::uint8_t> made_by_ffmpeg(const vossel::testing::TempDir& dir, const std::string& name,
                                         const std::string& arguments) {
  const auto file = dir.path() / name;
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments + " '" + file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "ffmpeg (installed by scripts/bootstrap) is needed: " << command;
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

nlohmann::json properties(std::span<const std::uint8_t> bytes, std::string_view extension) {
  MediaPropertyExtractor extractor;
  auto out = extractor.extract(bytes, 256, extension, std::nullopt);
  EXPECT_TRUE(out) << out.error().text();
  if (!out) return nullptr;
  EXPECT_FALSE(out->thumbnail);
  return out->metadata.value_or(nullptr);
}

TEST(MediaProperties, WavMadeByFfmpeg) {
  vossel::testing::TempDir dir;
  const auto wav = made_by_ffmpeg(dir, "tone.wav", "-f lavfi -i sine=frequency=440:duration=1 -ac 1 -ar 8000 -c:a pcm_s16le");
  const auto m = properties(wav, "wav");
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["codec"], "PCM");
  EXPECT_EQ(m["sample_rate"], 8000);
  EXPECT_EQ(m["channels"], 1);
  EXPECT_EQ(m["bit_rate"], 128000);
  EXPECT_EQ(m["bit_depth"], 16);
  EXPECT_NEAR(m["duration_s"].get<double>(), 1.0, 0.01);
  EXPECT_FALSE(m.contains("width"));
  EXPECT_FALSE(m.contains("orientation"));
}

TEST(MediaProperties, SharedExtractorAnswersThreadsAlike) {
  vossel::testing::TempDir dir;
  const auto wav = made_by_ffmpeg(dir, "tone.wav", "-f lavfi -i sine=duration=1 -ar 16000 -c:a pcm_s16le");
  const MediaPropertyExtractor extractor;
  const auto expected = extractor.extract(wav, 0, "wav", std::nullopt)->metadata;
  ASSERT_TRUE(expected);
  std::vector<std::optional<nlohmann::json>> seen(4 * 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) seen[t * 5 + i] = extractor.extract(wav, 0, "wav", std::nullopt)->metadata;
    });
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m, expected);
}

TEST(MediaProperties, Mp3HasAudioKeysOnly) {
  vossel::testing::TempDir dir;
  const auto mp3 = made_by_ffmpeg(dir, "tone.mp3", "-f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar 44100 -b:a 128k");
  const auto m = properties(mp3, "MP3");
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["codec"], "MPEG Audio");
  EXPECT_EQ(m["sample_rate"], 44100);
  EXPECT_EQ(m["channels"], 2);
  EXPECT_EQ(m["bit_rate"], 128000);
  EXPECT_NEAR(m["duration_s"].get<double>(), 2.0, 0.1);
  for (const char* absent : {"width", "height", "fps", "frame_count", "color_profile"})
    EXPECT_FALSE(m.contains(absent)) << absent;
}

TEST(MediaProperties, VideoRotationExchangesSidesAtQuarterTurns) {
  vossel::testing::TempDir dir;
  made_by_ffmpeg(dir, "plain.mp4", "-f lavfi -i testsrc=size=64x32:rate=10 -t 1 -c:v mpeg4 -pix_fmt yuv420p");
  const std::string plain = "'" + (dir.path() / "plain.mp4").string() + "'";
  const struct {
    const char* rotate;
    int width, height;
  } cases[] = {{"0", 64, 32}, {"90", 32, 64}, {"180", 64, 32}, {"270", 32, 64}};
  for (const auto& c : cases) {
    const auto video = made_by_ffmpeg(dir, std::string("r") + c.rotate + ".mp4",
                                      "-i " + plain + " -c copy -metadata:s:v:0 rotate=" + c.rotate);
    const auto m = properties(video, "mp4");
    ASSERT_TRUE(m.is_object()) << c.rotate;
    EXPECT_EQ(m["width"], c.width) << c.rotate;
    EXPECT_EQ(m["height"], c.height) << c.rotate;
    EXPECT_EQ(m["codec"], "MPEG-4 Visual");
    EXPECT_DOUBLE_EQ(m["fps"].get<double>(), 10.0);
    EXPECT_EQ(m["frame_count"], 10);
    EXPECT_NEAR(m["duration_s"].get<double>(), 1.0, 0.05);
    EXPECT_EQ(m["bit_depth"], 8);
    EXPECT_FALSE(m.contains("sample_rate"));
  }
}

TEST(MediaProperties, PngHasImageKeysButNoOrientation) {
  vossel::testing::TempDir dir;
  const auto png = made_by_ffmpeg(dir, "still.png", "-f lavfi -i testsrc=size=40x24 -frames:v 1 -pix_fmt rgba");
  const auto m = properties(png, "png");
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["width"], 40);
  EXPECT_EQ(m["height"], 24);
  EXPECT_EQ(m["bit_depth"], 8);
  EXPECT_EQ(m["color_profile"], "RGBA");
  EXPECT_FALSE(m.contains("orientation"));
  EXPECT_FALSE(m.contains("duration_s"));
}

// An EXIF block (little-endian TIFF, one entry: orientation) put right after
// the start-of-image marker.
std::vector<std::uint8_t> with_exif_orientation(std::vector<std::uint8_t> jpeg, std::uint16_t orientation) {
  const std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                          static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<std::uint8_t>(length >> 8), app1[3] = static_cast<std::uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

TEST(MediaProperties, JpegOrientationSixReportsStoredWidthAsHeight) {
  vossel::testing::TempDir dir;
  const auto jpeg = made_by_ffmpeg(dir, "photo.jpg", "-f lavfi -i testsrc=size=48x16 -frames:v 1");
  const auto upright = properties(jpeg, "jpg");
  ASSERT_TRUE(upright.is_object());
  EXPECT_EQ(upright["width"], 48);
  EXPECT_EQ(upright["height"], 16);
  EXPECT_EQ(upright["orientation"], 1);  // no EXIF: the default
  const auto turned = properties(with_exif_orientation(jpeg, 6), "JPEG");
  ASSERT_TRUE(turned.is_object());
  EXPECT_EQ(turned["width"], 16);
  EXPECT_EQ(turned["height"], 48);
  EXPECT_EQ(turned["orientation"], 6);
  const auto mirrored = properties(with_exif_orientation(jpeg, 2), "jpeg");
  EXPECT_EQ(mirrored["width"], 48);
  EXPECT_EQ(mirrored["orientation"], 2);
}

TEST(MediaProperties, DamagedAndEmptyFilesGiveNoMetadata) {
  vossel::testing::TempDir dir;
  const auto mp3 = made_by_ffmpeg(dir, "tone.mp3", "-f lavfi -i sine=duration=1");
  std::vector<std::uint8_t> garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  std::vector<std::uint8_t> wrong_header(mp3.begin() + 10, mp3.begin() + 20);
  const std::vector<std::uint8_t> empty;
  using Bytes = std::vector<std::uint8_t>;
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&garbage, &wrong_header, &empty}) {
    MediaPropertyExtractor extractor;
    auto out = extractor.extract(*bytes, 256, "mp4", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(out->metadata) << *out->metadata;
    EXPECT_FALSE(out->thumbnail);
  }
  // A truncated file still reports what its header holds, and never fails.
  const std::vector<std::uint8_t> truncated(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(mp3.size() / 3));
  MediaPropertyExtractor extractor;
  auto out = extractor.extract(truncated, 256, "mp3", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  if (out->metadata) {
    EXPECT_EQ((*out->metadata)["codec"], "MPEG Audio");
  }
  EXPECT_FALSE(extractor.extract(empty, 256, "jpg", std::nullopt)->metadata);
}

// A list naming another file describes nothing: the properties of one file
// never come from another.
TEST(MediaProperties, ListsOfOtherFilesAreNotFollowed) {
  vossel::testing::TempDir dir;
  made_by_ffmpeg(dir, "other.wav", "-f lavfi -i sine=duration=1 -ac 1 -ar 8000 -c:a pcm_s16le");
  const std::string list = "ffconcat version 1.0\nfile other.wav\n";
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // where the relative name points
  const MediaFields fields = probe_media_with_ffmpeg(std::vector<std::uint8_t>(list.begin(), list.end()));
  std::filesystem::current_path(saved);
  EXPECT_FALSE(fields.accepted);
  EXPECT_TRUE(fields.text.empty());
}

TEST(MediaProperties, CutAndLyingFilesNeverFail) {
  vossel::testing::TempDir dir;
  std::vector<std::pair<std::vector<std::uint8_t>, const char*>> inputs;
  const auto video = made_by_ffmpeg(dir, "v.mp4", "-f lavfi -i testsrc=size=32x32:rate=5 -t 1 -c:v mpeg4");
  const auto wav = made_by_ffmpeg(dir, "a.wav", "-f lavfi -i sine=duration=1 -ar 8000 -c:a pcm_s16le");
  const auto png = made_by_ffmpeg(dir, "i.png", "-f lavfi -i testsrc=size=8x8 -frames:v 1");
  for (const auto& [file, ext] : {std::pair{&video, "mp4"}, std::pair{&wav, "wav"}, std::pair{&png, "png"}})
    for (std::size_t cut : {std::size_t{1}, file->size() / 7, file->size() / 3, file->size() / 2, file->size() - 1})
      inputs.emplace_back(std::vector<std::uint8_t>(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(cut)), ext);
  auto huge_png = png;
  huge_png[16] = 0x7F, huge_png[17] = huge_png[18] = huge_png[19] = 0xFF;  // IHDR width 2^31 - 1
  inputs.emplace_back(huge_png, "png");
  auto lying_wav = wav;
  lying_wav[22] = 0, lying_wav[23] = 0;                          // no channels
  lying_wav[24] = lying_wav[25] = lying_wav[26] = lying_wav[27] = 0xFF;  // sample rate 2^32 - 1
  inputs.emplace_back(lying_wav, "wav");
  MediaPropertyExtractor extractor;
  for (const auto& [input, ext] : inputs) {
    auto out = extractor.extract(input, 256, ext, std::nullopt);
    ASSERT_TRUE(out) << ext << " " << input.size() << ": " << out.error().text();
    EXPECT_FALSE(out->thumbnail);
    if (out->metadata) {
      EXPECT_TRUE(out->metadata->is_object());
    }
  }
}

TEST(MediaProperties, FfmpegBuffersAboveTheBoundAreRefused) {
  // Found by the fuzz target: an MP4 of 2 KiB whose sample table had the
  // demuxer ask for 512 MiB at once.
  vossel::testing::TempDir dir;
  const auto video = made_by_ffmpeg(dir, "v.mp4", "-f lavfi -i testsrc=size=32x32:rate=5 -t 1 -c:v mpeg4");
  ASSERT_TRUE(MediaPropertyExtractor().extract(video, 256, "mp4", std::nullopt)->metadata);
  void* huge = av_malloc(std::size_t{512} << 20);
  EXPECT_EQ(huge, nullptr);
  av_free(huge);
  void* frame = av_malloc(std::size_t{64} << 20);  // an 8K picture's planes fit
  EXPECT_NE(frame, nullptr);
  av_free(frame);
}

TEST(MediaProperties, HeadersThatMakeTheExifReaderThrowGiveNoFacts) {
  // Found by the fuzz target: exiv2's type probe throws on these bytes.
  const std::vector<std::uint8_t> bytes = {0xff, 0xf8, 0xff, 0xe1, 0x66, 0x00, 0xf9, 0xff,
                                           0xff, 0x6f, 0x07, 0x03, 0x01, 0x11, 0x41};
  EXPECT_FALSE(exif_orientation(bytes).has_value());
  EXPECT_FALSE(camera_exif_metadata(bytes).has_value());
  auto out = MediaPropertyExtractor().extract(bytes, 256, "jpg", std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(out->thumbnail.has_value());
}

TEST(MediaProperties, JpegFeedStopsPastTheFirstScan) {
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xD0, 0xFF, 0xDA};
  const std::size_t da = jpeg.size() - 1;
  jpeg.resize(200000, 0x11);
  EXPECT_EQ(media_feed_length(jpeg, "jpg"), da + 65537);
  EXPECT_EQ(media_feed_length(jpeg, "JPEG"), da + 65537);
  EXPECT_EQ(media_feed_length(jpeg, "png"), jpeg.size());
  jpeg.resize(1000);
  EXPECT_EQ(media_feed_length(jpeg, "jpg"), 1000u);  // cut to the whole file
  const std::vector<std::vector<std::uint8_t>> whole = {
      {0xFF, 0xD8, 0xFF, 0xD9, 1, 2},              // end of image first
      {0xFF, 0xD8, 0x00, 0xDA, 1, 2},              // no marker where one belongs
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF},  // length below 2
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 0xFF},  // segment runs past the end
      {0xFF, 0xD8, 0xFF},                          // shorter than 4 bytes
  };
  for (const auto& bytes : whole) EXPECT_EQ(media_feed_length(bytes, "jpg"), bytes.size());
}

TEST(MediaProperties, FieldsBecomeKeys) {
  auto fields = [](std::initializer_list<std::tuple<MK, const char*, const char*>> list) {
    MediaFields f;
    f.accepted = true;
    for (const auto& [kind, name, text] : list) f.text[{kind, name}] = text;
    return f;
  };
  const struct {
    const char* rotation;
    int width;
  } rotations[] = {{"90", 1080}, {"180", 1920}, {"89.5", 1080}, {"-90", 1080}, {"450.4", 1080}, {"88.5", 1920}, {"x", 1920}};
  for (const auto& r : rotations) {
    auto m = media_metadata_from_fields(fields({{MK::video, "Width", "1920"}, {MK::video, "Height", "1080"},
                                                {MK::video, "Rotation", r.rotation}}));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["width"], r.width) << r.rotation;
  }
  auto video = media_metadata_from_fields(fields({{MK::video, "Width", " +640 "},
                                                  {MK::video, "Height", "4294967296"},
                                                  {MK::video, "FrameRate", "inf"},
                                                  {MK::video, "FrameCount", "8589934592"},
                                                  {MK::general, "Duration", "1500"},
                                                  {MK::video, "Format", "  "},
                                                  {MK::image, "Width", "9"}}));
  ASSERT_TRUE(video);
  EXPECT_EQ(*video, nlohmann::json::parse(R"({"width":640,"fps":null,"frame_count":8589934592,"duration_s":1.5})"));
  // Real numbers are decimal text only.
  const struct {
    const char* text;
    std::optional<double> fps;
  } rates[] = {{"29.970", 29.97}, {"+25", 25.0}, {"0x1E", std::nullopt}, {"+-1", std::nullopt}, {"1e2", 100.0}};
  for (const auto& r : rates) {
    auto m = media_metadata_from_fields(fields({{MK::video, "Width", "1"}, {MK::video, "FrameRate", r.text}}));
    ASSERT_TRUE(m);
    if (r.fps) EXPECT_EQ((*m)["fps"], *r.fps) << r.text;
    else EXPECT_FALSE(m->contains("fps")) << r.text;
  }
  // A width that is there but does not read still names the stream kind.
  const struct {
    MediaFields fields;
    const char* expected;
  } kinds[] = {
      {fields({{MK::video, "Width", "1920 / 1440"}, {MK::video, "Height", "1080"}, {MK::video, "Format", "AVC"},
               {MK::audio, "Duration", "1000"}, {MK::audio, "Format", "AAC"}}),
       R"({"height":1080,"codec":"AVC"})"},
      {fields({{MK::video, "Width", "wide"}, {MK::video, "Height", "1080"}, {MK::video, "Rotation", "90"},
               {MK::image, "Width", "9"}}),
       R"({"width":1080})"},
      {fields({{MK::image, "Width", "-4"}, {MK::image, "Height", "10"}, {MK::audio, "Duration", "1000"}}),
       R"({"height":10})"},
  };
  for (const auto& k : kinds) {
    auto m = media_metadata_from_fields(k.fields);
    ASSERT_TRUE(m) << k.expected;
    EXPECT_EQ(*m, nlohmann::json::parse(k.expected));
  }
  auto image = media_metadata_from_fields(fields({{MK::image, "Width", "10"}, {MK::image, "ColorSpace", "Y"}}));
  EXPECT_EQ(*image, nlohmann::json::parse(R"({"width":10,"color_profile":"Y"})"));
  // Audio keys only come with a duration.
  EXPECT_FALSE(media_metadata_from_fields(fields({{MK::audio, "SamplingRate", "48000"}})));
  EXPECT_FALSE(media_metadata_from_fields(fields({})));
  auto unaccepted = fields({{MK::video, "Width", "1"}});
  unaccepted.accepted = false;
  EXPECT_FALSE(media_metadata_from_fields(unaccepted));
}

TEST(MediaProperties, RegisteredOnFfmpegOnlyAsFallback) {
  const auto without = build_file_kind_tables({});
  EXPECT_EQ(without.property_extractor_for("mp4"), nullptr);
  const auto with =
      build_file_kind_tables({.worker_folder = std::nullopt, .mediainfo_folder = std::nullopt, .media_fallback = true});
  EXPECT_FALSE(with.has_mediainfo());
  for (const char* ext : {"mp4", "MOV", "wav", "png", "jpg", "tif", "heif"}) {
    auto extractor = std::dynamic_pointer_cast<const MediaPropertyExtractor>(with.property_extractor_for(ext));
    ASSERT_TRUE(extractor) << ext;
    EXPECT_FALSE(extractor->uses_mediainfo());
    EXPECT_EQ(extractor->extensions().size(), 37u);
  }
  EXPECT_FALSE(std::dynamic_pointer_cast<const MediaPropertyExtractor>(with.property_extractor_for("exr")));
}

}  // namespace
}  // namespace tw2::file_metadata

namespace tw2::file_metadata {
namespace {

// The stand-in library staged under the library's file name in a folder, plus its
// test controls (the registry's load shares the loaded image with ours).
struct StagedMediaInfo {
  vossel::testing::TempDir dir;
  void* self = nullptr;
  explicit StagedMediaInfo(const char* built) {
    std::filesystem::copy_file(built, dir / kMediaInfoLibraryFile);
    self = ::dlopen((dir / kMediaInfoLibraryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(self, nullptr) << ::dlerror();
    call<void (*)()>("fake_mediainfo_reset")();
  }
  ~StagedMediaInfo() {
    if (self) ::dlclose(self);
  }
  template <class Fn>
  Fn call(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(self, name));
  }
  void field(MK kind, const char* name, const char* value) const {
    call<void (*)(int, const char*, const char*)>("fake_mediainfo_field")(static_cast<int>(kind), name, value);
  }
  void status(std::size_t s) const { call<void (*)(std::size_t)>("fake_mediainfo_status")(s); }
  void go_to(std::uint64_t at) const { call<void (*)(std::uint64_t)>("fake_mediainfo_goto")(at); }
  int count(int which) const { return call<int (*)(int)>("fake_mediainfo_count")(which); }
  std::uint64_t init_at(int i) const { return call<std::uint64_t (*)(int)>("fake_mediainfo_init_at")(i); }
  std::uint64_t init_size(int i) const { return call<std::uint64_t (*)(int)>("fake_mediainfo_init_size")(i); }
  std::size_t fed(int i) const { return call<std::size_t (*)(int)>("fake_mediainfo_fed")(i); }
};
enum { kContinues = 0, kGets = 1, kCloses = 2, kInits = 3, kHandles = 4 };

TEST(MediaPropertiesMediaInfo, RegisteredWithTheLoadedLibraryAndConfigured) {
  StagedMediaInfo fake(TW2_FAKE_MEDIAINFO);
  auto registry = build_file_kind_tables({.worker_folder = std::nullopt, .mediainfo_folder = fake.dir.path(),
                                          .media_fallback = true});
  ASSERT_TRUE(registry.has_mediainfo());
  auto extractor = std::dynamic_pointer_cast<const MediaPropertyExtractor>(registry.property_extractor_for("MKV"));
  ASSERT_TRUE(extractor);
  EXPECT_TRUE(extractor->uses_mediainfo());
  EXPECT_EQ(fake.count(kHandles), 1);
  EXPECT_STREQ(fake.call<const char* (*)()>("fake_mediainfo_options")(), "Internet=No;setlocale_LC_CTYPE=;");

  fake.status(1 | 8);
  fake.field(MK::video, "Width", "1920");
  fake.field(MK::video, "Height", "1080");
  fake.field(MK::video, "Rotation", "90.000");
  fake.field(MK::video, "FrameRate", "29.970");
  fake.field(MK::general, "Duration", "2500");
  fake.field(MK::video, "Format", "AVC");
  fake.field(MK::audio, "SamplingRate", "48000");
  const std::vector<std::uint8_t> bytes(100, 0);
  auto out = extractor->extract(bytes, 256, "mkv", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out->metadata,
            nlohmann::json::parse(R"({"width":1080,"height":1920,"fps":29.97,"duration_s":2.5,"codec":"AVC"})"));
  EXPECT_EQ(fake.count(kContinues), 1);  // finished at once
  EXPECT_EQ(fake.count(kCloses), 1);
  EXPECT_EQ(fake.init_size(0), 100u);
  EXPECT_EQ(fake.init_at(0), 0u);
}

TEST(MediaPropertiesMediaInfo, FeedFollowsTheRequestedPositions) {
  StagedMediaInfo fake(TW2_FAKE_MEDIAINFO);
  auto media = MediaInfoLibrary::load(fake.dir.path());
  ASSERT_TRUE(media);
  MediaPropertyExtractor extractor(media);
  const std::vector<std::uint8_t> bytes(100, 0);

  fake.go_to(10), fake.go_to(40), fake.go_to(100);  // the third asks for the end
  auto out = extractor.extract(bytes, 0, "mp4", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->metadata);  // never accepted
  EXPECT_EQ(fake.count(kGets), 0);
  ASSERT_EQ(fake.count(kContinues), 3);
  EXPECT_EQ(fake.fed(0), 100u);
  EXPECT_EQ(fake.fed(1), 90u);
  EXPECT_EQ(fake.fed(2), 60u);
  ASSERT_EQ(fake.count(kInits), 3);
  EXPECT_EQ(fake.init_at(1), 10u);
  EXPECT_EQ(fake.init_at(2), 40u);
  EXPECT_EQ(fake.count(kCloses), 1);

  fake.call<void (*)()>("fake_mediainfo_reset")();
  fake.go_to(5);  // never advances: the feed gives up after 64 rounds
  fake.status(1);
  fake.field(MK::audio, "Duration", "1000");
  fake.field(MK::audio, "Channels", "+2");
  out = extractor.extract(bytes, 0, "wav", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(fake.count(kContinues), 64);
  EXPECT_EQ(*out->metadata, nlohmann::json::parse(R"({"duration_s":1.0,"channels":2})"));

  // A JPEG is fed only up to its first scan plus 65,537 bytes.
  fake.call<void (*)()>("fake_mediainfo_reset")();
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDA};
  jpeg.resize(100000, 0);
  out = extractor.extract(jpeg, 0, "jpg", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(fake.init_size(0), 3u + 65537u);
  EXPECT_FALSE(out->metadata);  // neither MediaInfo nor EXIF facts
}

TEST(MediaPropertiesMediaInfo, ExifFactsJoinAndReplaceTheLibrarysKeys) {
  StagedMediaInfo fake(TW2_FAKE_MEDIAINFO);
  MediaPropertyExtractor extractor(MediaInfoLibrary::load(fake.dir.path()));
  ASSERT_TRUE(extractor.uses_mediainfo());
  fake.status(1 | 8);
  fake.field(MK::image, "Width", "48");
  fake.field(MK::image, "Height", "16");
  fake.field(MK::image, "ColorSpace", "YUV");
  // EXIF: ImageWidth 99, Make "Acme", Orientation 6 (little-endian TIFF).
  const std::vector<std::uint8_t> tiff = {
      'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0,                 //
      0x00, 0x01, 3, 0, 1, 0, 0, 0, 99, 0, 0, 0,         // ImageWidth
      0x0F, 0x01, 2, 0, 5, 0, 0, 0, 50, 0, 0, 0,         // Make, at offset 50
      0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,          // Orientation
      0, 0, 0, 0, 'A', 'c', 'm', 'e', 0, 0};
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
  jpeg[4] = static_cast<std::uint8_t>((jpeg.size() - 4 + 2) >> 8), jpeg[5] = static_cast<std::uint8_t>(jpeg.size() - 4 + 2);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  auto out = extractor.extract(jpeg, 0, "jpg", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->metadata);
  EXPECT_EQ(*out->metadata, nlohmann::json::parse(
                                R"({"width":16,"height":99,"color_profile":"YUV","make":"Acme","orientation":6})"));

  fake.call<void (*)()>("fake_mediainfo_reset")();  // the library now accepts nothing: EXIF alone
  out = extractor.extract(jpeg, 0, "JPG", std::nullopt);
  ASSERT_TRUE(out && out->metadata);
  EXPECT_EQ(*out->metadata, nlohmann::json::parse(R"({"height":99,"make":"Acme","orientation":6})"));
  out = extractor.extract(jpeg, 0, "png", std::nullopt);  // EXIF is read for JPEG and TIFF only
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->metadata);
}

TEST(MediaPropertiesMediaInfo, LibraryMissingAnEntryPointIsNotUsed) {
  StagedMediaInfo fake(TW2_FAKE_MEDIAINFO_INCOMPLETE);
  auto registry = build_file_kind_tables({.worker_folder = std::nullopt, .mediainfo_folder = fake.dir.path()});
  EXPECT_FALSE(registry.has_mediainfo());
  EXPECT_EQ(registry.property_extractor_for("mp4"), nullptr);
  EXPECT_EQ(fake.count(kHandles), 0);  // no handle made before every entry point resolved
  auto fallback = build_file_kind_tables(
      {.worker_folder = std::nullopt, .mediainfo_folder = fake.dir.path(), .media_fallback = true});
  auto extractor = std::dynamic_pointer_cast<const MediaPropertyExtractor>(fallback.property_extractor_for("mp4"));
  ASSERT_TRUE(extractor);
  EXPECT_FALSE(extractor->uses_mediainfo());
}

}  // namespace
}  // namespace tw2::file_metadata

namespace tw2::file_metadata {
namespace {

// The system's MediaInfo (libmediainfo0v5, installed by scripts/bootstrap)
// read through the extractor: the same facts as the files were made with.
TEST(MediaPropertiesSystemLibrary, PicturesVideoAndSoundGiveTheirFacts) {
  const auto folder = system_mediainfo_folder();
  ASSERT_TRUE(folder) << "libmediainfo0v5 (installed by scripts/bootstrap) is needed";
  auto registry = build_file_kind_tables({.worker_folder = std::nullopt, .mediainfo_folder = folder,
                                          .media_fallback = true});
  ASSERT_TRUE(registry.has_mediainfo());
  vossel::testing::TempDir dir;
  const struct {
    const char* name;
    std::string arguments;
    nlohmann::json expected;
  } cases[] = {
      {"still.png", "-f lavfi -i testsrc=size=40x24 -frames:v 1 -pix_fmt rgba",
       {{"width", 40}, {"height", 24}, {"bit_depth", 8}, {"color_profile", "RGBA"}}},
      {"photo.jpg", "-f lavfi -i testsrc=size=48x16 -frames:v 1", {{"width", 48}, {"height", 16}, {"bit_depth", 8}}},
      {"clip.mp4", "-f lavfi -i testsrc=size=64x32:rate=10 -t 1 -c:v mpeg4 -pix_fmt yuv420p",
       {{"width", 64}, {"height", 32}, {"codec", "MPEG-4 Visual"}, {"frame_count", 10}}},
      {"tone.wav", "-f lavfi -i sine=frequency=440:duration=1 -ac 1 -ar 8000 -c:a pcm_s16le",
       {{"codec", "PCM"}, {"sample_rate", 8000}, {"channels", 1}, {"bit_depth", 16}}},
      // Larger than one feed block: a TIFF fed whole once gave no width.
      {"scan.tif", "-f lavfi -i testsrc=size=640x480 -frames:v 1 -pix_fmt rgb24", {{"width", 640}, {"height", 480}}},
      {"fractal.png", "-f lavfi -i mandelbrot=size=1280x960 -frames:v 1 -pix_fmt rgb24",
       {{"width", 1280}, {"height", 960}, {"bit_depth", 8}}},
  };
  for (const auto& c : cases) {
    const auto bytes = made_by_ffmpeg(dir, c.name, c.arguments);
    const std::string extension = std::filesystem::path(c.name).extension().string().substr(1);
    auto extractor = std::dynamic_pointer_cast<const MediaPropertyExtractor>(registry.property_extractor_for(extension));
    ASSERT_TRUE(extractor && extractor->uses_mediainfo()) << c.name;
    auto out = extractor->extract(bytes, 256, extension, std::nullopt);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    ASSERT_TRUE(out->metadata && out->metadata->is_object()) << c.name;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*out->metadata)[key], value) << c.name << " " << key;
  }
}

}  // namespace
}  // namespace tw2::file_metadata
