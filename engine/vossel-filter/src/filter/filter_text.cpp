/*
 * Turns raw filter bytes into UTF-8 text or an error message. A byte-order mark decides the
 * encoding if there is one; otherwise the spread of zero bytes is used to guess it, and input
 * without a clear pattern is checked as UTF-8.
 */
#include "vossel/filter/filter_text.hpp"

#include <algorithm>

#include "vossel/error_set/utf16.hpp"
#include "vossel/error_set/utf8.hpp"

namespace vossel::filter {
namespace {

using error_set::decode_utf16;

constexpr std::string_view kUtf32 = "UTF-32 is not a supported encoding";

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
  // Of 10 units, at least 5 must have the zero half, and with exactly 5 the other count may be 1
  // but not 2. With no zeros at all, hi is 0 and the test fails.
  return 2 * hi >= units && 4 * lo < hi;
}

std::expected<std::string, std::string> decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return check_utf8(bytes.substr(3));
  // This comes before the UTF-16 test because the little-endian UTF-32 mark begins with the UTF-16
  // one, FF FE. The explicit length keeps the zero bytes in the view.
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
    // ASCII text in little-endian UTF-16 has its zeros at odd offsets, so odd exceeds even and the
    // big-endian flag is false.
    if (lopsided(pairs, even, odd)) return decode_utf16(bytes, odd < even);
  }
  return check_utf8(bytes);
}

}  // namespace

std::expected<std::string, std::string> decode_filter_text(std::string_view bytes) {
  auto text = decode(bytes);
  if (!text) return text;
  // NUL is valid UTF-8, so the decoding step alone does not keep it out.
  const std::size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    return std::unexpected("NUL at byte " + std::to_string(nul) +
                           " of the decoded text: no rule can hold one, and UTF-16 or UTF-32 needs a byte-order "
                           "mark to be decoded as such");
  }
  return text;
}

}  // namespace vossel::filter
