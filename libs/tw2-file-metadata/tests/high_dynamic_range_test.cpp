/*
 * Checks the thumbnails made from OpenEXR and Radiance pictures, using small files written by the
 * real libraries and then damaged by hand. Each extraction takes encoded bytes and yields either a
 * WebP thumbnail, decoded here to compare its first pixel, or an error whose text is compared. The
 * format is found from the content, so several calls pass the extension of the other format on
 * purpose. Damaged headers and data must be refused before a decoder allocates too much or loops.
 */
#include "tw2/file_metadata/extractors/high_dynamic_range.hpp"

#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

// Writes an 8 × 4 picture of one colour, with green at a half and blue at a quarter of red so that
// mixed-up channels would show, and returns the bytes of the file.
std::vector<std::uint8_t> exr_file(const std::filesystem::path& file, Imf::RgbaChannels channels, float value, float alpha) {
  {
    std::vector<Imf::Rgba> px(8 * 4, Imf::Rgba(value, value / 2, value / 4, alpha));
    // The writer must be destroyed before the file is read back, since closing it completes the
    // file; the inner scope ensures that.
    Imf::RgbaOutputFile out(file.c_str(), 8, 4, channels);
    // Strides are counted in pixels: 1 to the next column, 8 to the next row.
    out.setFrameBuffer(px.data(), 1, 8);
    out.writePixels(4);
  }
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stb writer calls this repeatedly with pieces of the file, so each piece is appended to the
// vector behind ctx.
void hdr_bytes(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// Decodes the whole thumbnail and copies the pixel out before the buffer is freed. The bytes must
// be a WebP picture that decodes, as the result is read without a null test.
std::array<int, 4> hdr_first_pixel(const EncodedPicture& p) {
  int w = 0, h = 0;
  auto* px = WebPDecodeRGBA(p.bytes.data(), p.bytes.size(), &w, &h);
  std::array<int, 4> out{px[0], px[1], px[2], px[3]};
  WebPFree(px);
  return out;
}

TEST(HighDynamicRange, ToneCurveEnds) {
  // NaN compares false with everything, so a plain clamp could let it through to the integer
  // conversion; it has to come out as black.
  EXPECT_EQ(tone_map_sample(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(tone_map_sample(-3), 0);
  EXPECT_EQ(tone_map_sample(1e9f), 255);
  EXPECT_EQ(tone_map_sample(std::numeric_limits<float>::infinity()), 255);
  EXPECT_EQ(alpha_sample(2), 255);
  EXPECT_EQ(alpha_sample(-1), 0);
  // Alpha is scaled linearly and rounded: 0.5 × 255 = 127.5 gives 128. The tone curve does not
  // apply to it.
  EXPECT_EQ(alpha_sample(0.5f), 128);
}

TEST(HighDynamicRange, ExrAndRadianceByContent) {
  vossel::testing::TempDir dir;
  HighDynamicRangeExtractor extractor;
  auto rgba = extractor.extract(exr_file(dir.path() / "a.exr", Imf::WRITE_RGBA, 0.5f, 0.5f), 256, "hdr", std::nullopt);
  ASSERT_TRUE(rgba) << rgba.error().text();
  // The 8 pixel width is kept although 256 is allowed: small pictures are not enlarged.
  EXPECT_EQ(rgba->thumbnail->width, 8u);
  const auto p = hdr_first_pixel(*rgba->thumbnail);
  EXPECT_EQ(p[0], tone_map_sample(0.5f));
  EXPECT_EQ(p[3], 128);
  auto opaque = extractor.extract(exr_file(dir.path() / "b.exr", Imf::WRITE_RGB, 1.0f, 1.0f), 256, "exr", std::nullopt);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(hdr_first_pixel(*opaque->thumbnail)[3], 255);
  auto grey = extractor.extract(exr_file(dir.path() / "c.exr", Imf::WRITE_Y, 0.8f, 1.0f), 256, "exr", std::nullopt);
  ASSERT_TRUE(grey) << grey.error().text();
  const auto g = hdr_first_pixel(*grey->thumbnail);
  // A luminance-only file must spread its one channel over red, green and blue.
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);

  std::vector<float> fpx(5 * 3 * 3, 2.0f);
  std::vector<std::uint8_t> hdr;
  stbi_write_hdr_to_func(hdr_bytes, &hdr, 5, 3, 3, fpx.data());
  auto radiance = extractor.extract(hdr, 256, "exr", std::nullopt);
  ASSERT_TRUE(radiance) << radiance.error().text();
  EXPECT_EQ(radiance->thumbnail->height, 3u);
  EXPECT_EQ(hdr_first_pixel(*radiance->thumbnail)[0], tone_map_sample(2.0f));
}

TEST(HighDynamicRange, DamagedFilesFailCleanly) {
  vossel::testing::TempDir dir;
  HighDynamicRangeExtractor extractor;
  auto exr = exr_file(dir.path() / "d.exr", Imf::WRITE_RGBA, 1, 1);
  // Half the file keeps the header readable but loses pixel data, so the failure comes from the
  // library; its own words vary, hence the comparison of the prefix alone.
  exr.resize(exr.size() / 2);
  auto cut = extractor.extract(exr, 256, "exr", std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("extraction failed: EXR read error: ")) << cut.error().text();
  // Headers whose data window declares more rows than the file could hold:
  // over the pixel cap, and under it but with an offset table past the end.
  for (std::int32_t last_row : {40'000'000, 2'000'000}) {
    auto lying = exr_file(dir.path() / "e.exr", Imf::WRITE_RGBA, 1, 1);
    // The length 17 is explicit because the key holds NUL bytes: 11 for the name with its NUL and
    // 6 for the type with its own.
    const std::string key("dataWindow\0box2i\0", 17);
    const auto at = std::search(lying.begin(), lying.end(), key.begin(), key.end());
    ASSERT_NE(at, lying.end());
    std::memcpy(&*(at + 17 + 4 + 12), &last_row, 4);  // after the size: xmin, ymin, xmax, then ymax
    auto refused = extractor.extract(lying, 256, "exr", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "extraction failed: EXR read error: image too large or header damaged");
  }
  const std::string huge = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n";
  auto big = extractor.extract(std::vector<std::uint8_t>(huge.begin(), huge.end()), 256, "hdr", std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "extraction failed: HDR load error: image too large");
  // Flat data that a long header pads out to the picture's size, and flat
  // data in a picture wide enough for run-length lines, cut short.
  for (const std::string& short_flat : {"#?RADIANCE\n#" + std::string(4000, 'x') + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 100 +X 7\n",
                                        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n" + std::string(64, '\x40')}) {
    auto no_data = extractor.extract(std::vector<std::uint8_t>(short_flat.begin(), short_flat.end()), 256, "hdr", std::nullopt);
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error().text(), "extraction failed: HDR load error: image data shorter than the picture");
  }
  // A run-length line whose first run is empty (stb's decoder would never end).
  std::string empty_run = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n";
  // The four bytes open a run-length line of width 16 (0x0010). A count of 0 then advances
  // nothing, so a loop waiting for 16 pixels would not finish.
  empty_run += std::string("\x02\x02\x00\x10", 4) + std::string(1, '\0') + std::string(200, '\x01');
  // Run-length data cut short: past the end the decoder reads zero counts,
  // inside a line (after a full channel, mid-run), at a line head that still
  // names the width, or after a header that a NUL-led line ends.
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n";
  // One full channel after the line head: the count 0x10 announces 16 literal bytes.
  const std::string line = std::string("\x02\x02\x00\x10", 4) + "\x10" + std::string(16, '\x01');
  const std::string wide_head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 256\n";
  // Width 256 is 0x0100 in the line head. The first channel is two literal blocks of 128 bytes,
  // 0x80 being the largest literal count.
  std::string wide_line = std::string("\x02\x02\x01\x00", 4) + "\x80" + std::string(128, '\x01') + "\x80" + std::string(128, '\x01');
  // Counts above 128 are runs of count minus 128, so each of these channels holds 127 + 127 + 2 =
  // 256 pixels.
  for (int channel = 1; channel < 4; ++channel) wide_line += "\xff\x01\xff\x01\x82\x01";
  // The wide case ends after 02 02 01. A zero read for the lost fourth byte would still give width
  // 0x0100 = 256, so the head looks right although no data follows.
  for (const std::string& cut_short : {empty_run, head + line + "\x10" + std::string(5, '\x01'),
                                       head + line + "\x10" + std::string(16, '\x01') + "\x90",
                                       wide_head + wide_line + "\x02\x02\x01",
                                       std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\0\n-Y 2 +X 16\n", 47) +
                                           std::string("\x02\x02\x00\x10\x10", 5) + std::string(16, '\n') + "\x10" +
                                           std::string(16, '\x01')}) {
    auto looping = extractor.extract(std::vector<std::uint8_t>(cut_short.begin(), cut_short.end()), 256, "hdr", std::nullopt);
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().text(), "extraction failed: HDR load error: damaged run-length data");
  }
  // Sound counterparts of the files above: two complete run-length lines, and flat data of exactly
  // 256 × 2 × 4 bytes. They show that the checks do not refuse good files of the same width.
  for (const std::string& whole : {wide_head + wide_line + wide_line, wide_head + std::string(256 * 2 * 4, '\x40')}) {
    auto sound = extractor.extract(std::vector<std::uint8_t>(whole.begin(), whole.end()), 256, "hdr", std::nullopt);
    ASSERT_TRUE(sound) << sound.error().text();
    EXPECT_EQ(sound->thumbnail->width, 256u);
  }
  // A failed decode of another format on this thread leaves its reason
  // behind; content that is not Radiance at all must not report it.
  const std::uint8_t cut_png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H'};
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_load_from_memory(cut_png, sizeof cut_png, &w, &h, &n, 0), nullptr);
  ASSERT_NE(stbi_failure_reason(), nullptr);
  const std::string png_reason = stbi_failure_reason();
  auto junk = extractor.extract(std::vector<std::uint8_t>(64, 7), 256, "hdr", std::nullopt);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("extraction failed: HDR load error: ")) << junk.error().text();
  EXPECT_EQ(junk.error().text().find(png_reason), std::string::npos) << junk.error().text();
}

}  // namespace
}  // namespace tw2::file_metadata
