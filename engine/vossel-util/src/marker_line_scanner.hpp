#pragma once
// Streaming parts of the conflict-marker scan: a per-line matcher of the
// marker prefix and validators of UTF-8 and UTF-16, each fed the content in
// chunks of any size. One scan owns them; not shared.

#include <cstddef>
#include <cstdint>

namespace vossel::util::detail {

// Tells whether the line being fed starts with a marker prefix. Units are
// bytes or UTF-16 code units; only ASCII values matter.
class MarkerLineMatcher {
 public:
  // Returns true when `unit` completes a marker prefix of the current line.
  bool feed(std::uint32_t unit) {
    if (unit == '\n') {
      seen_ = 0;
      open_ = true;
      return false;
    }
    if (!open_) return false;
    if (seen_ == 0) {
      if (unit != '<' && unit != '|' && unit != '>') {
        open_ = false;
        return false;
      }
      first_ = unit;
    } else if (seen_ < 7) {
      if (unit != first_) open_ = false;
    } else {
      open_ = false;
      return unit == ' ';
    }
    ++seen_;
    return false;
  }

  // False once the current line can no longer be a marker line; the next '\n'
  // opens the following line.
  bool line_open() const { return open_; }

 private:
  std::uint32_t first_ = 0;
  std::uint32_t seen_ = 0;  // units of the current line matched so far
  bool open_ = true;
};

// Finds the first byte that breaks UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included), across chunk boundaries.
class Utf8Validator {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  // Whether everything fed so far, ended here, was valid UTF-8.
  bool valid_at_end() const { return !invalid_ && needed_ == 0; }
  bool invalid() const { return invalid_; }

 private:
  std::uint32_t needed_ = 0;  // continuation bytes still expected
  std::uint8_t low_ = 0x80;   // range of the next continuation byte
  std::uint8_t high_ = 0xBF;
  bool invalid_ = false;
};

// Turns a UTF-16 byte stream (after its mark) into code units for a matcher
// and checks surrogate pairing. A last odd byte is ignored.
class Utf16Units {
 public:
  explicit Utf16Units(bool big_endian) : big_endian_(big_endian) {}

  // Feeds the units of `data` to `matcher`; true as soon as it finds a marker line.
  bool feed(const std::uint8_t* data, std::size_t size, MarkerLineMatcher& matcher);
  bool valid_at_end() const { return !invalid_ && !pending_high_; }

 private:
  bool big_endian_;
  bool has_odd_byte_ = false;
  std::uint8_t odd_byte_ = 0;
  bool pending_high_ = false;  // the last unit was a high surrogate
  bool invalid_ = false;
};

// Feeds `data` to `matcher` as bytes; true as soon as it finds a marker line.
bool feed_marker_bytes(const std::uint8_t* data, std::size_t size, MarkerLineMatcher& matcher);

}  // namespace vossel::util::detail
