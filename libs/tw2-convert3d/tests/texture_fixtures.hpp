#pragma once
// Texture files written by hand, so material tests need no encoder.

#include <cstdint>
#include <string>

namespace tw2::convert3d::testing {

// A grey PNG of w x h with the given value, written by hand (stored deflate).
inline std::string grey_png(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFF;
  };
  auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be(static_cast<std::uint32_t>(data.size())) + type + data + be(crc(type + data));
  };
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(w, static_cast<char>(value));
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  const auto n = static_cast<std::uint16_t>(raw.size());
  std::string z = std::string("\x78\x01\x01", 3) + char(n & 0xFF) + char(n >> 8) + char(~n & 0xFF) + char((~n >> 8) & 0xFF) +
                  raw + be((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(w) + be(h) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

// A 2 x 2 24-bit BMP filled with one colour.
inline std::string rgb_bmp(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
    return out;
  };
  std::string row = std::string{char(b), char(g), char(r), char(b), char(g), char(r)} + std::string(2, '\0');
  const std::string pixels = row + row;
  return "BM" + le(54 + std::uint32_t(pixels.size()), 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(2, 4) + le(2, 4) +
         le(1, 2) + le(24, 2) + le(0, 4) + le(std::uint32_t(pixels.size()), 4) + le(2835, 4) + le(2835, 4) + le(0, 4) +
         le(0, 4) + pixels;
}

// A 2 x 2 lossless WebP of the colour (200, 100, 50).
inline std::string rgb_webp() {
  return std::string(
      "\x52\x49\x46\x46\x1E\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4C\x11\x00\x00\x00\x2F\x01\x40"
      "\x00\x00\x07\x50\xB2\x22\x57\xA6\xFF\x81\x88\xE8\x7F\x00\x00",
      38);
}

// A 2 x 2 greyscale TGA: no signature, so it is not taken for an image.
inline std::string grey_tga(std::uint8_t value) {
  std::string header(18, '\0');
  header[2] = 3;  // uncompressed greyscale
  header[12] = 2, header[14] = 2, header[16] = 8;
  return header + std::string(4, char(value));
}

}  // namespace tw2::convert3d::testing
