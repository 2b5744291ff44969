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

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without its leading and trailing white space (is_white_space). An
// ill-formed sequence is not white space, so the trim stops at it.
std::string_view trim_white_space(std::string_view text);

}  // namespace vossel::error_set
