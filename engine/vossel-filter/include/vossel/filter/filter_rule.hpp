#pragma once
// One rule of a filter set and the pure helpers that turn a line's text into
// one.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vossel::filter {

inline constexpr std::uint32_t kUnboundedDepth = std::numeric_limits<std::uint32_t>::max();

enum class RuleKind : std::uint8_t { Exclusion = 0, Inclusion = 1 };

struct FilterRule {
  std::string pattern;         // normalised, lower-cased like path keys
  std::uint32_t min_depth = 1; // fewest components a path needs to be matched
  RuleKind kind = RuleKind::Exclusion;
  bool dir_only = false;       // the line ended with '/'
  bool name_only = false;      // matched against the last component only
  bool literal = false;        // compared byte for byte, not as a glob
  bool operator==(const FilterRule&) const = default;
};

struct NormalizedPattern {
  std::string pattern;
  bool name_only = false;
  bool dir_only = false;
};

// Strips the leading and trailing '/' (a trailing one makes the rule
// dir-only, a leading one anchors it), lower-cases like path keys, folds runs
// of three or more stars and '**\/' into globstar components, and makes a
// pattern without '/' (or with only a leading '**/') match names.
NormalizedPattern normalize_filter_pattern(std::string_view text);

struct DepthBounds {
  std::uint32_t min = 1;
  std::uint32_t max = kUnboundedDepth;
};

// The fewest and most path components `pattern` can match.
DepthBounds pattern_depth_bounds(std::string_view pattern, bool name_only, bool has_braces);

// True for a component of two or more '*' only (a globstar).
inline bool is_globstar_component(std::string_view text) {
  return text.size() >= 2 && text.find_first_not_of('*') == std::string_view::npos;
}

// The bound recorded for rule `index` (index + 1, saturating).
inline std::uint32_t rule_bound(std::uint32_t index) { return index == kUnboundedDepth ? index : index + 1; }

// True when `pattern` holds none of '*' '?' '[' '\' ']'.
bool is_literal_pattern(std::string_view pattern);

// `text` with a '\' before every '*' ',' '?' '[' '\' ']' '{' '}', so that the
// glob matcher reads it as itself.
std::string escape_glob_text(std::string_view text);

// True when `pattern` holds a bracket set with '/' among its members.
bool has_bracket_set_with_slash(std::string_view pattern);

// The index of the ']' that closes the bracket set opening at `open` (a '['),
// read as the glob matcher reads it: a ']' first (after '!' or '^') is a
// member and '\' escapes one byte. npos when the set never closes.
std::size_t bracket_set_end(std::string_view pattern, std::size_t open);

}  // namespace vossel::filter
