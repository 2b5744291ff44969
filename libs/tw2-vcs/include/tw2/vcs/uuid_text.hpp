#pragma once
// UUID texts as the program exchanges them: 36 lower-case hexadecimal digits
// in the hyphenated 8-4-4-4-12 form.

#include <expected>
#include <string>
#include <string_view>

namespace tw2::vcs {

// Accepts 32 plain digits, the hyphenated form, the hyphenated form in braces
// or after "urn:uuid:", in either case; plain digits in braces or after the
// prefix are a group-count fault. The error is the reason without the
// "UUID parsing failed: " frame: "invalid character: ...", "invalid length:
// ...", "invalid group count: ...", "invalid group length in group ...".
std::expected<std::string, std::string> parse_uuid_text(std::string_view text);

// A fresh random (version 4) UUID in the canonical form.
std::string new_uuid_v4();

// The all-zero UUID.
inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

}  // namespace tw2::vcs
