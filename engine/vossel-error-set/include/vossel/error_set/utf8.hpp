#pragma once
// The engine's one UTF-8 decoder: one sequence at a time, well-formed exactly
// as the Unicode table of well-formed byte sequences says (no overlong forms,
// no surrogates, nothing above U+10FFFF). Callers choose what to do with an
// ill-formed sequence (reject the text, replace it, pass the byte through).
// Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace vossel::error_set {

struct Utf8Sequence {
  char32_t code_point = 0;  // when valid
  // Bytes of the sequence when valid; otherwise of its maximal ill-formed
  // prefix (the longest start of a well-formed sequence that cannot be
  // completed, or one stray byte): at least 1.
  std::size_t length = 1;
  bool valid = false;
};

// The sequence that starts at `at`; requires at < bytes.size().
Utf8Sequence decode_utf8_at(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vossel::error_set
