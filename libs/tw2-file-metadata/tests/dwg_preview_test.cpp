/*
 * Runs the DWG preview reader and the bitmap wrapper on files from dwg_fixture. Entry order, entry
 * codes and single damaged bytes are varied, and the result is checked by picture size or by the
 * exact error text.
 */
#include "tw2/file_metadata/extractors/dwg_preview.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "dwg_fixture.hpp"

namespace tw2::file_metadata {
namespace {

using namespace dwg_fixture;

TEST(DwgPreview, PngWinsOverTheBitmap) {
  auto image = extract_dwg_preview(dwg({{2, dib24(10, 10)}, {6, png(30, 20)}}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 30u);
  // The PNG entry claims 100000 bytes more than the file has, so the reader must pass over it and
  // fall back to the bitmap.
  auto bitmap = extract_dwg_preview(dwg({{1, {1, 2, 3}}, {2, dib24(12, 7)}, {6, png(5, 5), true}}));
  ASSERT_TRUE(bitmap) << bitmap.error();
  EXPECT_EQ(bitmap->width, 12u);
  EXPECT_EQ(bitmap->height, 7u);
}

TEST(DwgPreview, FailuresNameTheirCause) {
  auto no_preview = dwg({});
  // Bytes 13 to 16 hold the address of the image page; zero there means that no preview was saved.
  std::memset(no_preview.data() + 13, 0, 4);
  auto wrong_page = dwg({});
  // The page starts at 64, so this breaks the first byte of its 16-byte sentinel.
  wrong_page[64] = 0;
  auto short_page = dwg({});
  // An empty page ends at 64 + 16 + 4 + 1 = 85 bytes, so cutting to 84 removes just the entry
  // count.
  short_page.resize(84);
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{'A', 'C', '0', '9', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a DWG file"},
      {{'A', 'C', '1', '0', '1', '8'}, "truncated DWG header"},
      {no_preview, "DWG was saved without a preview"},
      {wrong_page, "DWG preview address is not an image page"},
      {short_page, "truncated DWG image page"},
      {dwg({{3, std::vector<std::uint8_t>(50, 1)}}), "DWG preview is WMF, which has no renderer"},
      {dwg({{6, std::vector<std::uint8_t>(50, 1)}}), "no decodable image in the DWG preview"},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = extract_dwg_preview(bytes);
    ASSERT_FALSE(image) << message;
    EXPECT_EQ(image.error(), message);
  }
}

TEST(DwgPreview, BitmapWrappingFindsThePixels) {
  auto eight = dib24(4, 4);
  eight[14] = 8;  // 8 bits, colours used 0: a 1024-byte palette
  // Four rows of four one-byte pixels make the last 16 bytes.
  eight.resize(40 + 1024 + 16);
  auto bmp = wrap_dib_as_bmp(eight);
  ASSERT_TRUE(bmp);
  // The pixel offset is 1078, which no longer fits in one byte, so two are combined.
  EXPECT_EQ((*bmp)[10] | (*bmp)[11] << 8, 14 + 40 + 1024);
  auto full = wrap_dib_as_bmp(dib24(4, 4));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[10], 54);
  EXPECT_EQ((*full)[2] | (*full)[3] << 8, static_cast<int>(dib24(4, 4).size() + 14));
  // Long enough for a header, but the header's own size field reads 0.
  EXPECT_FALSE(wrap_dib_as_bmp(std::vector<std::uint8_t>(40, 0)));
  EXPECT_FALSE(wrap_dib_as_bmp(std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace tw2::file_metadata
