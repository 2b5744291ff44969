#pragma once
// Small text helpers shared by the runners and parsers: UTF-8 checks and lossy
// decoding, Unicode white-space trimming, and lower-casing for substring tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::git {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path's bytes decoded lossily.
std::string path_to_text(const std::filesystem::path& path);

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends / at one end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The branch that `git symbolic-ref -q HEAD` printed ("refs/heads/<name>",
// surrounding white space allowed); none for another ref or nothing. Asked in
// full: "--short" answers "heads/<name>" when a tag has the branch's name.
std::optional<std::string> branch_of_head_ref(std::string_view symbolic_ref_output);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Lower-cases `text` for substring tests against ASCII needles: ASCII letters
// are lowered, and the two non-ASCII letters whose full lower-case form holds
// ASCII letters (KELVIN SIGN -> "k", capital I with dot -> "i" + U+0307) are
// mapped too. Equivalent to full Unicode lower-casing for such tests.
std::string lower_for_matching(std::string_view text);

// Splits at runs of ASCII white space (space, tab, LF, FF, CR; not VT); no empty fields.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at every `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, char sep);

// Lines split at LF with one trailing CR removed from each; a final empty
// piece after a trailing LF is not a line.
std::vector<std::string_view> lines(std::string_view text);

// Unsigned decimal with an optional single leading '+'; nothing for an empty
// text, a lone sign, '-', any other character or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint8_t> parse_u8(std::string_view text);
// Signed decimal with an optional '+' or '-'.
std::optional<std::int64_t> parse_i64(std::string_view text);

// ASCII digits with at most one '.' (either side may be empty, not both) as a
// double, rounded the way a float parser rounds: a number past the range of a
// double gives +infinity and one below its smallest step 0, so a caller's
// saturation still applies. Nothing for any other text.
std::optional<double> parse_decimal(std::string_view text);

// `value` with its fraction dropped as an unsigned count: NaN and values at or
// below 0 give 0, values past the range the largest count.
std::uint64_t saturating_u64(double value);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view needle);

// Replaces every `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// `text` between double quotes with the escapes of a debug rendering
// (\" \\ \n \r \t \0 and \u{..} for other control characters).
std::string debug_quote(std::string_view text);

// The first `n` characters (code points) of `text`, all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace tw2::git
