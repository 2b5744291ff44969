#pragma once
// One line of a working copy's view filter document and its rule: a plain
// path rule (a file or folder, possibly negated) or any other line kept as it
// was read (comments, blank lines, glob patterns). Pure functions.
//
// Escapes: "\", "*", "?", "[", "{" are written with a leading "\"; on reading
// "\" may also precede "!", "]" or "}".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw2::vossel_service {

struct ViewFilterPathRule {
  std::string path;  // relative, "/"-separated, unescaped, lower case
  bool negated = false;
  bool operator==(const ViewFilterPathRule&) const = default;
};

struct ViewFilterRawRule {
  std::string text;  // the whole line as read, untrimmed
  bool operator==(const ViewFilterRawRule&) const = default;
};

using ViewFilterRule = std::variant<ViewFilterPathRule, ViewFilterRawRule>;

// The rule of one line (without its line end).
ViewFilterRule view_filter_rule_from_line(std::string_view line);

// Takes the next line off the front of `text` ("\n" or "\r\n" ends it; a last
// line without one counts) and returns its rule; none when `text` is empty.
std::optional<ViewFilterRule> parse_view_filter_rule(std::string_view& text);

// "!" when negated, "/", then the escaped path (a leading "!" escaped too).
std::string view_filter_rule_line(const ViewFilterPathRule& rule);

// The text under which the rule is reported to the front end: a path rule's
// line, a raw rule's trimmed text; none for blank lines and comments.
std::optional<std::string> view_filter_rule_pattern(const ViewFilterRule& rule);

// The rules in order, without the path rules for `path` or anything under it.
std::vector<ViewFilterRule> rules_without_path(std::span<const ViewFilterRule> rules, std::string_view path);

// Exactly one path component; a leading "/" is a component of its own and a
// trailing "/" adds none.
bool is_single_component_path(std::string_view path);

// Advances `names` past the next name that is neither ".tw" nor
// ".vosselignore" (ASCII case ignored) and returns it; none at the end.
std::optional<std::string> next_top_level_entry(std::span<const std::string>& names);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// True when the text's last character has the White_Space property.
bool ends_with_unicode_space(std::string_view text);

}  // namespace tw2::vossel_service
