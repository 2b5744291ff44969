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

}  // namespace tw2::convert3d::testing
