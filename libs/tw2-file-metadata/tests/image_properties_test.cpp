/*
 * Checks the size, bit depth and channel layout reported for EXR, TGA, Radiance and icon files.
 * Small pictures are encoded in memory or through temporary files, then handed to the extractor,
 * which answers with JSON metadata and no thumbnail. Content that does not fit its extension is no
 * error here: the call succeeds and the metadata is absent, so the tests check both levels.
 * Comparing the whole JSON object also catches a property that should have been left out.
 */
#include "tw2/file_metadata/extractors/image_properties.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <stb/stb_image_write.h>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a 6 × 4 picture with half-float channels to the given path. The file is complete once the
// writer is destroyed on return, and the tests then load it with slurp.
std::vector<std::uint8_t> rgba_exr(const std::filesystem::path& file, Imf::RgbaChannels channels) {
  std::vector<Imf::Rgba> px(6 * 4, Imf::Rgba(0.5f, 0.25f, 1.0f, 1.0f));
  Imf::RgbaOutputFile out(file.c_str(), 6, 4, channels);
  out.setFrameBuffer(px.data(), 1, 6);
  out.writePixels(4);
  return {};
}

// Writes a 3 × 2 file with one 32-bit float channel named Z, which is neither colour nor
// luminance.
std::vector<std::uint8_t> depth_exr(const std::filesystem::path& file) {
  Imf::Header header(3, 2);
  header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
  std::vector<float> z(6, 1.0f);
  Imf::FrameBuffer fb;
  // OpenEXR takes strides in bytes: one float to the next column, three floats to the next row.
  fb.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), sizeof(float), sizeof(float) * 3));
  Imf::OutputFile out(file.c_str(), header);
  out.setFrameBuffer(fb);
  out.writePixels(2);
  return {};
}

// Collects the pieces that the stb writers hand over, in order, in the vector passed as ctx.
void add_bytes(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

TEST(ImageProperties, HeadersGiveSizeDepthAndLayout) {
  vossel::testing::TempDir dir;
  rgba_exr(dir.path() / "rgba.exr", Imf::WRITE_RGBA);
  rgba_exr(dir.path() / "y.exr", Imf::WRITE_Y);
  depth_exr(dir.path() / "z.exr");
  std::vector<std::uint8_t> tga, hdr;
  std::vector<std::uint8_t> px(5 * 3 * 4, 200);
  stbi_write_tga_to_func(add_bytes, &tga, 5, 3, 4, px.data());
  std::vector<float> fpx(7 * 2 * 3, 0.5f);
  stbi_write_hdr_to_func(add_bytes, &hdr, 7, 2, 3, fpx.data());
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* extension;
    nlohmann::json expected;
  };
  // Bit depth is per sample: 16 for half floats, 32 for full floats and for Radiance, whose pixels
  // decode to floats. The Z file has no color_profile, as its channel matches no known layout. The
  // upper-case "EXR" shows that the extension's case does not matter.
  const Case cases[] = {
      {slurp(dir.path() / "rgba.exr"), "EXR", {{"width", 6}, {"height", 4}, {"bit_depth", 16}, {"color_profile", "RGBA"}}},
      {slurp(dir.path() / "y.exr"), "exr", {{"width", 6}, {"height", 4}, {"bit_depth", 16}, {"color_profile", "Y"}}},
      {slurp(dir.path() / "z.exr"), "exr", {{"width", 3}, {"height", 2}, {"bit_depth", 32}}},
      {tga, "tga", {{"width", 5}, {"height", 3}, {"bit_depth", 8}, {"color_profile", "RGBA"}}},
      {hdr, "hdr", {{"width", 7}, {"height", 2}, {"bit_depth", 32}, {"color_profile", "RGB"}}},
  };
  ImagePropertyExtractor extractor;
  for (const auto& c : cases) {
    auto out = extractor.extract(c.bytes, 256, c.extension, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->thumbnail);
    ASSERT_TRUE(out->metadata) << c.extension;
    EXPECT_EQ(*out->metadata, c.expected) << c.extension;
  }
  // Pictures of other kinds the decoder knows, named ".tga": TGA has no
  // signature, so only its own header rules may accept them.
  std::vector<std::uint8_t> bmp;
  stbi_write_bmp_to_func(add_bytes, &bmp, 5, 3, 4, px.data());
  // A complete 2 × 2 picture: 2 × 2 × 3 = 12 bytes of samples follow the header.
  const std::string pnm_text = "P6\n2 2\n255\n" + std::string(12, '\x40');
  const std::vector<std::uint8_t> pnm(pnm_text.begin(), pnm_text.end());
  // Only the GIF signature, the 5 × 3 screen size and the end marker; that is enough for a decoder
  // that goes by signatures to recognise it.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 5, 0, 3, 0, 0, 0, 0, 0x3B};
  // The pairs cover an extension not handled here, bytes that are no picture, a TGA under the
  // wrong name, and three foreign formats named as TGA.
  for (const auto& [bytes, ext] : {std::pair{tga, "tiff"}, std::pair{std::vector<std::uint8_t>(40, 1), "exr"},
                                   std::pair{std::vector<std::uint8_t>(40, 1), "hdr"}, std::pair{tga, "hdr"},
                                   std::pair{bmp, "tga"}, std::pair{pnm, "tga"}, std::pair{gif, "TGA"}}) {
    auto out = extractor.extract(bytes, 256, ext, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->metadata) << ext;
  }
}

// An icon file of one entry holding `entry` (a PNG file or a DIB).
std::vector<std::uint8_t> icon_of(const std::vector<std::uint8_t>& entry, std::uint8_t edge) {
  // Only the low two bytes of the size are written below, so the entry must stay under 65536
  // bytes.
  const auto size = static_cast<std::uint32_t>(entry.size());
  // A 6-byte file header with the count 1, then the 16-byte directory entry. The entry's data
  // therefore starts at offset 22, the value in the last four bytes. The directory always says 32
  // bits per pixel, whatever the entry really holds.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, edge, edge, 0, 0, 1, 0, 32, 0,
                                   static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0, 22, 0, 0, 0};
  ico.insert(ico.end(), entry.begin(), entry.end());
  return ico;
}

// Encodes a 3 × 3 picture of one grey value in the given libpng layout, which decides both the
// channels and the sample depth.
std::vector<std::uint8_t> png_of(std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = 3;
  image.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 0x60);
  png_alloc_size_t size = 0;
  // With no buffer, libpng only computes the size needed; the second call writes into a vector of
  // exactly that size.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  return out;
}

TEST(ImageProperties, IconsReportTheSamplesOfTheirEntry) {
  // A 2 × 2 32-bit DIB: its header with the height doubled, the pixels, then
  // the AND mask (rows of 4 bytes).
  std::vector<std::uint8_t> dib(40 + 16 + 8, 0);
  // Little-endian fields: header size 40, width 2, height 4 for 2 visible rows, 1 plane and 32
  // bits per pixel. The remaining header bytes stay zero, meaning uncompressed.
  const std::uint8_t header[] = {40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 32, 0};
  std::copy(std::begin(header), std::end(header), dib.begin());
  struct Case {
    std::vector<std::uint8_t> ico;
    nlohmann::json expected;
  };
  // The icon directory claims 32 bits throughout, so the RGB, YA and 16-bit Y results can only
  // come from the header inside the entry. The DIB's 32 bits per pixel are reported as 8 per
  // sample.
  const Case cases[] = {
      {icon_of(dib, 2), {{"width", 2}, {"height", 2}, {"bit_depth", 8}, {"color_profile", "RGBA"}}},
      {icon_of(png_of(PNG_FORMAT_RGB), 3), {{"width", 3}, {"height", 3}, {"bit_depth", 8}, {"color_profile", "RGB"}}},
      {icon_of(png_of(PNG_FORMAT_GA), 3), {{"width", 3}, {"height", 3}, {"bit_depth", 8}, {"color_profile", "YA"}}},
      {icon_of(png_of(PNG_FORMAT_LINEAR_Y), 3), {{"width", 3}, {"height", 3}, {"bit_depth", 16}, {"color_profile", "Y"}}},
      {icon_of(png_of(PNG_FORMAT_RGBA), 3), {{"width", 3}, {"height", 3}, {"bit_depth", 8}, {"color_profile", "RGBA"}}},
  };
  ImagePropertyExtractor extractor;
  for (const auto& c : cases) {
    auto out = extractor.extract(c.ico, 256, "ICO", std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->thumbnail);
    ASSERT_TRUE(out->metadata) << c.expected.dump();
    EXPECT_EQ(*out->metadata, c.expected);
  }
  // The header announces one entry, but the file ends before its directory record.
  auto broken = extractor.extract(std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0}, 256, "ico", std::nullopt);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->metadata);
}

TEST(ImageProperties, IconsAreReadNoFurtherThanTheEntryHeader) {
  // Only headers are read, as for TGA and HDR files: an entry whose pixels
  // do not decode (its zlib stream zeroed) behind a sound PNG header still
  // has its properties.
  auto png = png_of(PNG_FORMAT_RGBA);
  const char kIdat[] = "IDAT";
  // The end pointer kIdat + 4 leaves out the literal's NUL, which does not follow the chunk name
  // in the file.
  const auto idat = std::search(png.begin(), png.end(), kIdat, kIdat + 4);
  ASSERT_NE(idat, png.end());
  // Everything after the chunk name is wiped, checksum and end chunk included, while the header
  // chunk before it stays intact.
  std::fill(idat + 4, png.end(), 0);
  ImagePropertyExtractor extractor;
  auto out = extractor.extract(icon_of(png, 3), 256, "ico", std::nullopt);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->metadata);
  EXPECT_EQ(*out->metadata, (nlohmann::json{{"width", 3}, {"height", 3}, {"bit_depth", 8}, {"color_profile", "RGBA"}}));

  // A header that does not read gives nothing.
  png.assign(png.size(), 0);
  // Half of the 8-byte PNG signature is right and the rest is zero, so a check of the first four
  // bytes alone would be fooled.
  png[0] = 0x89, png[1] = 'P', png[2] = 'N', png[3] = 'G';
  out = extractor.extract(icon_of(png, 3), 256, "ico", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->metadata);
}

}  // namespace
}  // namespace tw2::file_metadata
