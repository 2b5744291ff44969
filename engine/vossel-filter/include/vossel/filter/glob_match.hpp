#pragma once
// The glob matcher of the path filter.
//
// Byte-oriented and case-sensitive; '/' is the only separator. Pattern
// syntax:
//   *            any run of bytes without '/', empty included
//   **           as a whole component: any run of bytes, '/' included;
//                'a/**/b' also matches 'a/b', 'a/**' matches 'a/' and all
//                below it; '**' inside a component ('a**b') is '*'; three or
//                more stars, and '**/**', are one '**'
//   ?            exactly one byte other than '/'
//   [..] [!..] [^..]  one byte other than '/' in (not in) the set; ranges
//                'a-z' by byte value; ']' first and '-' last are members;
//                '\' escapes a member or a range end
//   {a,b}        one of the alternatives (any syntax, nested groups too);
//                at most 10 groups open at once; among alternatives that
//                match, the one reaching furthest into the path is taken
//   \c           c itself; \b \n \r \t are backspace, LF, CR and tab
//   , }          themselves outside a group; every other byte is itself
//
// A malformed pattern (a trailing '\', an empty or unclosed class, an 11th
// nested group, a group whose '}' is missing) never matches through the scan;
// only the segment fallback (patterns with '**' and no '\', '{' or '}') can
// still match then.
//
// The scan keeps one star point, one globstar point and a fixed stack of ten
// brace slots: no recursion and no heap. Backtracking is bounded: nested groups
// that fail as a whole are retried from every earlier star position, which a
// hostile pattern could drive to a high power of the path length, so a scan
// that runs past a step budget proportional to both lengths (at least 2^16,
// at most 2^22 steps) counts as failed. Patterns of ordinary files never come
// near it.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vossel::filter {

bool match_glob(std::string_view pattern, std::string_view path);

// The pieces between '/' bytes, empty ones included: "a//b/" gives "a", "",
// "b", "". A text without '/' gives itself.
std::vector<std::string_view> split_path_segments(std::string_view text);

}  // namespace vossel::filter
