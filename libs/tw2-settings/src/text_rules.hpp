#pragma once
// Text rules shared by the settings code: whitespace trimming as the files'
// readers expect it (Unicode white space, by its UTF-8 bytes), ASCII-only case
// folding for names, and UTF-8 validation of file contents.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw2::settings::detail {

// Leading / trailing / both-sides Unicode white space removed. Works on any
// bytes: only complete encodings of white-space characters are removed.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Names compare ASCII-case-insensitively; other bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True when the text holds "\n" or "\r": such a value would split its line.
bool has_line_break(std::string_view text);

// True when `text` holds ";" or "#" right after a space or tab: written as a
// value, it would read back cut in front of that blank.
bool has_comment_mark(std::string_view text);

// An unsigned 64-bit decimal: optional leading "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tw2::settings::detail
