/*
 * Converts between UTF-16 bytes of a given byte order and UTF-8. Decoding is strict and returns an
 * error text for an odd byte count or an unpaired surrogate, while encoding is lenient and
 * replaces malformed input with U+FFFD. Neither direction treats a byte order mark specially; it
 * is converted like other characters.
 */
#include "vossel/error_set/utf16.hpp"

#include <cstdint>

#include "vossel/error_set/utf8.hpp"

namespace vossel::error_set {

std::expected<std::string, std::string> decode_utf16(std::string_view bytes, bool big_endian) {
  const std::string order = big_endian ? "BE" : "LE";
  if (bytes.size() % 2 != 0) return std::unexpected("UTF-16 " + order + " ends mid code unit");
  // Reads two bytes, so the index must be even and in range; the size check above ensures that for
  // the loop.
  auto unit_at = [&](std::size_t i) -> std::uint16_t {
    const auto a = static_cast<std::uint8_t>(bytes[i]);
    const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 < bytes.size()) {
        const std::uint16_t low = unit_at(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          // Skips the low half; the loop's own step skips the high half.
          i += 2;
          continue;
        }
      }
      return std::unexpected("not valid UTF-16 " + order + ": unpaired surrogate at byte " + std::to_string(i));
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected("not valid UTF-16 " + order + ": unpaired surrogate at byte " + std::to_string(i));
    }
    append_utf8(out, u);
  }
  return out;
}

std::string encode_utf16(std::string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](char32_t u) {
    const char hi = static_cast<char>((u >> 8) & 0xFF);
    const char lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8_at(text, i);
    i += seq.length;
    const char32_t cp = seq.valid ? seq.code_point : U'\uFFFD';
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // Inverse of the decoding step: 0x1F600 minus 0x10000 is 0xF600, which splits into D83D and
      // DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace vossel::error_set
