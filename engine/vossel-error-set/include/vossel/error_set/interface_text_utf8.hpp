#pragma once
// Lossy UTF-8 decoding for texts that come from outside the engine's own
// code (interface texts, byte names, build labels): they are never rejected,
// their invalid sequences are replaced.

#include <string>
#include <string_view>

namespace vossel::error_set {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `bytes` as UTF-8 text: every maximal invalid subsequence (the longest prefix
// of a well-formed sequence that cannot be completed, or one stray byte) is
// replaced by one U+FFFD. Valid input is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vossel::error_set
