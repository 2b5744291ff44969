/*
 * Builds small Blender files in memory and checks the preview that BlenderExtractor takes from
 * their TEST block, or the error it gives instead. The good file is also packed with gzip and with
 * zstd, so that the plain and packed forms must lead to one result. Several failure cases start
 * from that good file and change a single spot, and the start of the error text is compared.
 */
#include "tw2/file_metadata/extractors/blender.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

namespace tw2::file_metadata {
namespace {

// An old-layout little-endian 64-bit file: one other block, then TEST with a
// 3 × 2 preview whose stored bottom row is red and top row blue, then ENDB.
std::vector<std::uint8_t> blend(bool with_test, std::uint32_t declared_w = 3) {
  std::vector<std::uint8_t> f = {'B', 'L', 'E', 'N', 'D', 'E', 'R', '-', 'v', '2', '9', '3'};
  // Appends four code bytes, the data size in little-endian order, 16 zero bytes and the data. The
  // header is thus 24 bytes long, and REND with its 20 data bytes takes 44. The size is what leads
  // a reader to the next block, so it has to match the data.
  auto block = [&](const char* code, const std::vector<std::uint8_t>& data) {
    f.insert(f.end(), code, code + 4);
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    f.insert(f.end(), 8 + 4 + 4, 0);  // address, structure index, count
    f.insert(f.end(), data.begin(), data.end());
  };
  block("REND", std::vector<std::uint8_t>(20, 9));
  if (with_test) {
    // Width and height are 32-bit little-endian numbers. Just the low byte of declared_w is
    // written, so it must stay below 256. With 200 the block promises 200 * 2 * 4 = 1600 pixel
    // bytes while 24 follow.
    std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(declared_w), 0, 0, 0, 2, 0, 0, 0};
    for (int i = 0; i < 3; ++i) data.insert(data.end(), {255, 0, 0, 255});  // stored first: the bottom row
    for (int i = 0; i < 3; ++i) data.insert(data.end(), {0, 0, 255, 255});
    block("TEST", data);
  }
  block("ENDB", {});
  return f;
}

std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The spare 1024 bytes let the single Z_FINISH call complete even when a tiny input grows.
  std::vector<std::uint8_t> out(in.size() + 1024);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> zstd_of(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(in.size()));
  // The compression runs first, into the full-size buffer; the result then shrinks the vector to
  // the frame's length.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

TEST(BlenderPreview, PlainGzipAndZstdGiveTheSamePicture) {
  BlenderExtractor extractor;
  for (const auto& bytes : {blend(true), gzip_of(blend(true)), zstd_of(blend(true))}) {
    auto out = extractor.extract(bytes, 256, "blend", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->thumbnail->width, 3u);
    EXPECT_EQ(out->thumbnail->height, 2u);
    EXPECT_FALSE(out->metadata);
    int w = 0, h = 0;
    auto* px = WebPDecodeRGBA(out->thumbnail->bytes.data(), out->thumbnail->bytes.size(), &w, &h);
    // Byte 2 is the blue of the first pixel; byte 12 below is the red of pixel 3, the first one of
    // the second row.
    EXPECT_EQ(px[2], 255);           // top row: the last stored row, blue
    EXPECT_EQ(px[(3 * 1) * 4], 255); // bottom row red
    WebPFree(px);
  }
}

TEST(BlenderPreview, ACompressedSceneBeyondTheInflationCapKeepsItsPreview) {
  auto scene = blend(true);
  // The TEST block ends at byte 112, far inside the cap.
  scene.resize(kMaxBlenderInflated + 1024, 7);  // the scene's data after the preview
  BlenderExtractor extractor;
  for (const auto& bytes : {gzip_of(scene), zstd_of(scene)}) {
    auto out = extractor.extract(bytes, 256, "blend", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->thumbnail->width, 3u);
    EXPECT_EQ(out->thumbnail->height, 2u);
  }
}

TEST(BlenderPreview, BrokenFilesNameTheirFault) {
  BlenderExtractor extractor;
  auto long_header = blend(true);
  // These two bytes follow the name BLENDER. Digits there are read as a header length, and both 65
  // and 11 are refused.
  long_header[7] = '6', long_header[8] = '5';
  auto eleven = blend(true);
  eleven[7] = '1', eleven[8] = '1';
  auto no_pointer = blend(true);
  no_pointer[7] = 'x';
  auto cut_zstd = zstd_of(blend(true));
  cut_zstd.resize(cut_zstd.size() - 4);
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{'B', 'L', 'E'}, "not a Blender file"},
      {long_header, "unreadable header length"},
      {eleven, "unreadable header length"},
      {no_pointer, "invalid pointer size"},
      {blend(false), "TEST block not found"},
      {blend(true, 200), "incomplete pixel data"},
      {cut_zstd, "zstd: incomplete frame"},
      {std::vector<std::uint8_t>{0x1F, 0x8B, 8, 0, 1, 2, 3}, "gzip: "},
  };
  for (const auto& [bytes, message] : cases) {
    auto out = extractor.extract(bytes, 256, "blend", std::nullopt);
    ASSERT_FALSE(out) << message;
    EXPECT_TRUE(out.error().text().starts_with("extraction failed: " + message)) << out.error().text();
  }
}

}  // namespace
}  // namespace tw2::file_metadata
