/*
 * Checks encodings and looks for marker prefixes in content that arrives in pieces. Each object
 * keeps its unfinished state between calls, so a character, code unit or marker split across two
 * chunks is handled as if it were whole. The two functions that drive a matcher return at the
 * first marker and leave the rest of the chunk unread.
 */
#include "marker_line_scanner.hpp"

#include <cstring>

namespace vossel::util::detail {

void Utf8Validator::feed(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size && !invalid_; ++i) {
    const std::uint8_t b = data[i];
    if (needed_ > 0) {
      if (b < low_ || b > high_) {
        invalid_ = true;
        return;
      }
      // Only the first continuation byte can have a narrowed range; without this reset E0's lower
      // bound of A0 would also reject a valid third byte such as 80.
      low_ = 0x80;
      high_ = 0xBF;
      --needed_;
      continue;
    }
    if (b < 0x80) continue;
    // The first continuation byte's range excludes overlong forms, UTF-16
    // surrogates (ED A0..BF) and values above U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      needed_ = 1;
    } else if (b == 0xE0) {
      needed_ = 2, low_ = 0xA0;
    } else if (b == 0xED) {
      needed_ = 2, high_ = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
      needed_ = 2;
    } else if (b == 0xF0) {
      needed_ = 3, low_ = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      needed_ = 3;
    } else if (b == 0xF4) {
      needed_ = 3, high_ = 0x8F;
    } else {
      // Reached by a continuation byte with no lead (80..BF), by C0 and C1, and by F5 and above.
      invalid_ = true;
    }
  }
}

bool Utf16Units::feed(const std::uint8_t* data, std::size_t size, MarkerLineMatcher& matcher) {
  std::size_t i = 0;
  auto unit_from = [this](std::uint8_t first, std::uint8_t second) -> std::uint32_t {
    return big_endian_ ? (std::uint32_t{first} << 8 | second) : (std::uint32_t{second} << 8 | first);
  };
  // Bad pairing is only recorded; the unit still goes to the matcher.
  auto take = [this, &matcher](std::uint32_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (pending_high_ != low) invalid_ = true;  // a high without its low, or a low alone
    pending_high_ = high;
    return matcher.feed(unit);
  };
  // A 5-byte chunk gives two units and keeps its fifth byte, which data[0] of the next non-empty
  // chunk completes.
  if (has_odd_byte_ && size > 0) {
    has_odd_byte_ = false;
    if (take(unit_from(odd_byte_, data[0]))) return true;
    i = 1;
  }
  for (; i + 1 < size; i += 2) {
    if (take(unit_from(data[i], data[i + 1]))) return true;
  }
  if (i < size) {
    has_odd_byte_ = true;
    odd_byte_ = data[i];
  }
  return false;
}

bool feed_marker_bytes(const std::uint8_t* data, std::size_t size, MarkerLineMatcher& matcher) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (p < end) {
    if (!matcher.line_open()) {
      // Nothing on the rest of this line matters; jump to its end.
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (newline == nullptr) return false;
      p = static_cast<const std::uint8_t*>(newline);
    }
    // After a jump this feeds the newline itself, which reopens the matcher for the next line.
    if (matcher.feed(*p++)) return true;
  }
  return false;
}

}  // namespace vossel::util::detail
