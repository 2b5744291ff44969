#pragma once
// DWG files made to measure for the tests: only the header's preview address,
// the image page and its entries, which is all a preview reader looks at.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata::dwg_fixture {

inline void gather(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A PNG of `channels` channels holding `px` row by row.
inline std::vector<std::uint8_t> png_of(int w, int h, int channels, const std::vector<std::uint8_t>& px) {
  std::vector<std::uint8_t> out;
  stbi_write_png_to_func(gather, &out, w, h, channels, px.data(), w * channels);
  return out;
}

// A grey RGB PNG.
inline std::vector<std::uint8_t> png(int w, int h) {
  return png_of(w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 0x80));
}

// A 24-bit bottom-up DIB with a 40-byte header.
inline std::vector<std::uint8_t> dib24(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> d(40 + row * h, 0x40);
  auto put = [&](std::size_t at, std::uint32_t v, int n) { for (int k = 0; k < n; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k)); };
  put(0, 40, 4), put(4, w, 4), put(8, h, 4), put(12, 1, 2), put(14, 24, 2), put(16, 0, 4), put(32, 0, 4);
  return d;
}

struct Entry {
  std::uint8_t code;
  std::vector<std::uint8_t> data;
  bool overrun = false;  // the entry claims 100000 bytes more than the file has
};

inline std::vector<std::uint8_t> dwg(const std::vector<Entry>& entries) {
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

}  // namespace tw2::file_metadata::dwg_fixture
