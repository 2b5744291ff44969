#include "vossel/filter/filter_text.hpp"

#include <algorithm>
#include <cstdint>

#include "vossel/error_set/utf8.hpp"

namespace vossel::filter {
namespace {

constexpr std::string_view kUtf32 = "UTF-32 is not a supported encoding";

std::expected<std::string, std::string> decode_utf16(std::string_view bytes, bool big_endian) {
  const std::string order = big_endian ? "BE" : "LE";
  if (bytes.size() % 2 != 0) return std::unexpected("UTF-16 " + order + " ends mid code unit");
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
          error_set::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      return std::unexpected("not valid UTF-16 " + order + ": unpaired surrogate at byte " + std::to_string(i));
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected("not valid UTF-16 " + order + ": unpaired surrogate at byte " + std::to_string(i));
    }
    error_set::append_utf8(out, u);
  }
  return out;
}

std::expected<std::string, std::string> check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const error_set::Utf8Sequence seq = error_set::decode_utf8_at(bytes, i);
    if (!seq.valid) {
      return std::unexpected("not valid UTF-8: invalid sequence of " + std::to_string(seq.length) +
                             " bytes from index " + std::to_string(i));
    }
    i += seq.length;
  }
  return std::string(bytes);
}

// Zero bytes concentrated in one half of each unit, and rarely in the other.
bool lopsided(std::size_t units, std::size_t x, std::size_t y) {
  const std::size_t hi = std::max(x, y);
  const std::size_t lo = std::min(x, y);
  return 2 * hi >= units && 4 * lo < hi;
}

std::expected<std::string, std::string> decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return check_utf8(bytes.substr(3));
  if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)) || bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return std::unexpected(std::string(kUtf32));
  }
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 4) {
    const std::size_t groups = bytes.size() / 4;
    std::size_t front = 0;
    std::size_t back = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::string_view q = bytes.substr(g * 4, 4);
      if (q[0] == 0 && q[1] == 0) ++front;
      if (q[2] == 0 && q[3] == 0) ++back;
    }
    if (lopsided(groups, front, back)) return std::unexpected(std::string(kUtf32));
  }
  if (bytes.size() >= 2) {
    const std::size_t pairs = bytes.size() / 2;
    std::size_t even = 0;
    std::size_t odd = 0;
    for (std::size_t p = 0; p < pairs; ++p) {
      if (bytes[2 * p] == 0) ++even;
      if (bytes[2 * p + 1] == 0) ++odd;
    }
    if (lopsided(pairs, even, odd)) return decode_utf16(bytes, odd < even);
  }
  return check_utf8(bytes);
}

}  // namespace

std::expected<std::string, std::string> decode_filter_text(std::string_view bytes) {
  auto text = decode(bytes);
  if (!text) return text;
  const std::size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    return std::unexpected("NUL at byte " + std::to_string(nul) +
                           " of the decoded text: no rule can hold one, and UTF-16 or UTF-32 needs a byte-order "
                           "mark to be decoded as such");
  }
  return text;
}

}  // namespace vossel::filter
