#include "tw2/file_metadata/extractors/dwg_preview.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata {
namespace {

void gather(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> png(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 0x80), out;
  stbi_write_png_to_func(gather, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// A 24-bit bottom-up DIB with a 40-byte header.
std::vector<std::uint8_t> dib24(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> d(40 + row * h, 0x40);
  auto put = [&](std::size_t at, std::uint32_t v, int n) { for (int k = 0; k < n; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k)); };
  put(0, 40, 4), put(4, w, 4), put(8, h, 4), put(12, 1, 2), put(14, 24, 2), put(16, 0, 4), put(32, 0, 4);
  return d;
}

struct Entry {
  std::uint8_t code;
  std::vector<std::uint8_t> data;
  bool overrun = false;
};

std::vector<std::uint8_t> dwg(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> f(64, 0);
  std::memcpy(f.data(), "AC1018", 6);
  const std::uint32_t page = 64;
  for (int k = 0; k < 4; ++k) f[13 + k] = static_cast<std::uint8_t>(page >> (8 * k));
  const std::uint8_t sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28, 0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
  f.insert(f.end(), std::begin(sentinel), std::end(sentinel));
  f.insert(f.end(), 4, 0);
  f.push_back(static_cast<std::uint8_t>(entries.size()));
  std::uint32_t data_at = static_cast<std::uint32_t>(f.size() + 9 * entries.size());
  std::vector<std::uint8_t> data;
  for (const auto& e : entries) {
    f.push_back(e.code);
    const std::uint32_t start = data_at + static_cast<std::uint32_t>(data.size());
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size()) + (e.overrun ? 100000 : 0);
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<std::uint8_t>(start >> (8 * k)));
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
    data.insert(data.end(), e.data.begin(), e.data.end());
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(DwgPreview, PngWinsOverTheBitmap) {
  auto image = extract_dwg_preview(dwg({{2, dib24(10, 10)}, {6, png(30, 20)}}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 30u);
  auto bitmap = extract_dwg_preview(dwg({{1, {1, 2, 3}}, {2, dib24(12, 7)}, {6, png(5, 5), true}}));
  ASSERT_TRUE(bitmap) << bitmap.error();
  EXPECT_EQ(bitmap->width, 12u);
  EXPECT_EQ(bitmap->height, 7u);
}

TEST(DwgPreview, FailuresNameTheirCause) {
  auto no_preview = dwg({});
  std::memset(no_preview.data() + 13, 0, 4);
  auto wrong_page = dwg({});
  wrong_page[64] = 0;
  auto short_page = dwg({});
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
  eight.resize(40 + 1024 + 16);
  auto bmp = wrap_dib_as_bmp(eight);
  ASSERT_TRUE(bmp);
  EXPECT_EQ((*bmp)[10] | (*bmp)[11] << 8, 14 + 40 + 1024);
  auto full = wrap_dib_as_bmp(dib24(4, 4));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[10], 54);
  EXPECT_EQ((*full)[2] | (*full)[3] << 8, static_cast<int>(dib24(4, 4).size() + 14));
  EXPECT_FALSE(wrap_dib_as_bmp(std::vector<std::uint8_t>(40, 0)));
  EXPECT_FALSE(wrap_dib_as_bmp(std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace tw2::file_metadata
