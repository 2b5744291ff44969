#include "tw2/file_metadata/extractors/camera_raw.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstring>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata {
namespace {

void collect(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> jpeg(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> out;
  stbi_write_jpg_to_func(collect, &out, w, h, 3, px.data(), 90);
  return out;
}

// A little-endian TIFF: IFD0 with make, orientation, a JPEG interchange
// preview and a sub-directory whose tag 46 holds a smaller preview; IFD0's
// next-directory offset points back at itself.
struct RawFile {
  std::vector<std::uint8_t> bytes;
  void u16(std::size_t at, std::uint16_t v) { bytes[at] = v & 0xff, bytes[at + 1] = v >> 8; }
  void u32(std::size_t at, std::uint32_t v) { for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k)); }
  void entry(std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(at, tag), u16(at + 2, type), u32(at + 4, count), u32(at + 8, value);
  }
};

std::vector<std::uint8_t> raw_file(std::uint16_t orientation, bool loop) {
  const auto big = jpeg(600, 400), small = jpeg(60, 40);
  RawFile f;
  f.bytes.assign(512, 0);
  std::memcpy(f.bytes.data(), "II*\0", 4);
  f.u32(4, 8);
  const std::uint32_t big_at = 512, small_at = 512 + static_cast<std::uint32_t>(big.size());
  f.u16(8, 5);
  f.entry(10, 271, 2, 8, 200);  // make at 200
  f.entry(22, 274, 3, 1, orientation);
  f.entry(34, 330, 4, 1, 300);  // sub-directory at 300
  f.entry(46, 513, 4, 1, big_at);
  f.entry(58, 514, 4, 1, static_cast<std::uint32_t>(big.size() + 100));  // reaches past the end: clipped
  f.u32(70, loop ? 8 : 0);
  std::memcpy(f.bytes.data() + 200, "Testcam", 8);
  f.u16(300, 1);
  f.entry(302, 46, 7, static_cast<std::uint32_t>(small.size()), small_at);
  f.u32(314, 8);  // back to IFD0: a loop
  f.bytes.insert(f.bytes.end(), big.begin(), big.end());
  f.bytes.insert(f.bytes.end(), small.begin(), small.end());
  return f.bytes;
}

TEST(CameraRaw, LargestPreviewTurnedUprightWithFacts) {
  CameraRawExtractor extractor;
  const auto bytes = raw_file(6, true);
  EXPECT_EQ(raw_preview_candidates(bytes).size(), 2u);
  auto out = extractor.extract(bytes, 300, "rw2", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 200u);
  EXPECT_EQ(out->thumbnail->height, 300u);
  ASSERT_TRUE(out->metadata);
  EXPECT_EQ((*out->metadata)["make"], "Testcam");
  auto upright = extractor.extract(raw_file(1, false), 600, "nef", std::nullopt);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->thumbnail->width, 600u);
  EXPECT_EQ(upright->thumbnail->height, 400u);
}

// One directory whose 600 entries all list the same 200,000 sub-directories
// (none inside the file): the walk stays bounded and still finds the preview.
TEST(CameraRaw, RepeatedSubDirectoryListsStayBounded) {
  constexpr std::uint32_t kEntries = 600, kValues = 200000;
  const auto preview = jpeg(60, 40);
  RawFile f;
  const std::uint32_t list_at = 10 + 12 * (kEntries + 2) + 4;
  const std::uint32_t preview_at = list_at + 4 * kValues;
  f.bytes.assign(preview_at, 0);
  std::memcpy(f.bytes.data(), "II*\0", 4);
  f.u32(4, 8);
  f.u16(8, kEntries + 2);
  f.entry(10, 513, 4, 1, preview_at);
  f.entry(22, 514, 4, 1, static_cast<std::uint32_t>(preview.size()));
  for (std::uint32_t i = 0; i < kEntries; ++i) f.entry(34 + 12 * i, 330, 4, kValues, list_at);
  for (std::uint32_t i = 0; i < kValues; ++i) f.u32(list_at + 4 * i, 0x40000000u + i);
  f.bytes.insert(f.bytes.end(), preview.begin(), preview.end());
  const auto candidates = raw_preview_candidates(f.bytes);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], (std::pair<std::uint64_t, std::uint64_t>(preview_at, preview.size())));
  auto out = CameraRawExtractor().extract(f.bytes, 256, "dng", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 60u);
}

// A real sub-directory listed first, under thousands of copies of one that
// is not: the copies are walked once, so the real one is still reached.
TEST(CameraRaw, RepeatedSubDirectoriesDoNotHideLaterOnes) {
  constexpr std::uint32_t kValues = 5000, list_at = 64, sub_at = 32;
  const auto preview = jpeg(60, 40);
  const std::uint32_t preview_at = list_at + 4 * kValues;
  RawFile f;
  f.bytes.assign(preview_at, 0);
  std::memcpy(f.bytes.data(), "II*\0", 4);
  f.u32(4, 8);
  f.u16(8, 1);
  f.entry(10, 330, 4, kValues, list_at);
  f.u16(sub_at, 2);
  f.entry(sub_at + 2, 513, 4, 1, preview_at);
  f.entry(sub_at + 14, 514, 4, 1, static_cast<std::uint32_t>(preview.size()));
  f.u32(list_at, sub_at);
  for (std::uint32_t i = 1; i < kValues; ++i) f.u32(list_at + 4 * i, 0x40000000u);
  f.bytes.insert(f.bytes.end(), preview.begin(), preview.end());
  EXPECT_EQ(raw_preview_candidates(f.bytes),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{preview_at, preview.size()}}));
}

// A first-directory offset of 0 names no directory: bytes that happen to
// read as an orientation entry when the header is taken for one must not
// turn the preview the scan finds.
TEST(CameraRaw, NoFirstDirectoryMeansNoOrientation) {
  const auto preview = jpeg(120, 80);
  ASSERT_GT(preview.size(), 1024u);
  RawFile f;
  f.bytes.assign(32, 0);
  std::memcpy(f.bytes.data(), "II*\0", 4);
  f.u32(4, 0);
  f.entry(14, 274, 3, 1, 6);  // the second "entry" of a directory read at offset 0
  f.bytes.insert(f.bytes.end(), preview.begin(), preview.end());
  auto out = CameraRawExtractor().extract(f.bytes, 512, "dng", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 120u);
  EXPECT_EQ(out->thumbnail->height, 80u);
}

TEST(CameraRaw, ScanFindsStreamsAboveOneKibibyteOnly) {
  CameraRawExtractor extractor;
  std::vector<std::uint8_t> bytes(100, 0x11);
  const auto large = jpeg(120, 80), tiny = jpeg(4, 4);
  ASSERT_GT(large.size(), 1024u);
  ASSERT_LT(tiny.size(), 1024u);
  bytes.insert(bytes.end(), tiny.begin(), tiny.end());
  bytes.insert(bytes.end(), 50, 0x22);
  bytes.insert(bytes.end(), large.begin(), large.end());
  auto out = extractor.extract(bytes, 512, "orf", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 120u);
  EXPECT_FALSE(out->metadata);
}

// Older cameras write their names in a local code page: the bytes that are
// not UTF-8 become U+FFFD, so the facts can still be stored as JSON.
TEST(CameraRaw, TextFactsThatAreNotUtf8AreKeptReadable) {
  RawFile f;
  f.bytes.assign(128, 0);
  std::memcpy(f.bytes.data(), "II*\0", 4);
  f.u32(4, 8);
  f.u16(8, 2);
  f.entry(10, 271, 2, 8, 64);
  f.entry(22, 272, 2, 8, 80);
  f.u32(34, 0);
  std::memcpy(f.bytes.data() + 64, " R\xF6lli \0", 8);
  std::memcpy(f.bytes.data() + 80, "Mark\xC3\xA9\0", 7);
  auto metadata = camera_exif_metadata(f.bytes);
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["make"], "R\xEF\xBF\xBDlli");
  EXPECT_EQ((*metadata)["model"], "Mark\xC3\xA9");
  EXPECT_NO_THROW((void)metadata->dump());
}

TEST(CameraRaw, NothingDecodableIsAClearError) {
  CameraRawExtractor extractor;
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, std::vector<std::uint8_t>(4000, 0xFF), {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f}, [] {
        auto b = raw_file(1, true);
        b.resize(600);  // the previews are cut off
        return b;
      }()};
  for (const auto& bytes : inputs) {
    auto out = extractor.extract(bytes, 256, "dng", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "extraction failed: no decodable preview found");
  }
}

}  // namespace
}  // namespace tw2::file_metadata
