#pragma once
// Unicode spellings of the Perl classes for RE2, whose \w \s \d are ASCII only.

namespace tw2::git::rx {

// White space: the ASCII blanks, NEL and the Unicode separators (for use inside [...]).
#define TW2_RX_SPACE_SET "\\t\\n\\x0B\\f\\r \\x{85}\\p{Z}"
inline constexpr const char* kSpace = "[" TW2_RX_SPACE_SET "]";
inline constexpr const char* kNotSpace = "[^" TW2_RX_SPACE_SET "]";
// Word characters: letters, marks, decimal digits, connector punctuation.
#define TW2_RX_WORD_SET "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"
#define TW2_RX_DIGIT "\\p{Nd}"

}  // namespace tw2::git::rx
