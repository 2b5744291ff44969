/*
 * Converts view filter lines to rules and back. A line that names exactly one path becomes a
 * ViewFilterPathRule with a lower-cased, unescaped path; whatever else it says is kept verbatim as
 * a raw rule, so unfamiliar patterns survive. Parsing takes lines off the front of a view one at a
 * time, and writing escapes the characters that would otherwise act as a pattern. The remaining
 * helpers trim Unicode white space and filter rules or names.
 */
#include "tw2/vossel_service/view_filter_rule.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::vossel_service {
namespace {

bool escaped_on_write(char c) { return c == '\\' || c == '*' || c == '?' || c == '[' || c == '{'; }
// Reading accepts more escapes than writing produces, so lines written by hand with an escaped
// '!', ']' or '}' still parse as paths.
bool escapable_on_read(char c) { return escaped_on_write(c) || c == '!' || c == ']' || c == '}'; }

// The code point at `i` and the position after it; invalid bytes read as one
// non-space code point.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  std::int32_t at = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

// Gives the literal name, or nullopt if the body is a real pattern: "a\*b" becomes "a*b", while
// "a*b" is refused. A backslash at the end or before a character outside the escapable set is
// refused too.
std::optional<std::string> unescaped_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '*' || c == '?' || c == '[' || c == '{') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == body.size() || !escapable_on_read(body[i + 1])) return std::nullopt;
    out.push_back(body[++i]);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!u_isUWhiteSpace(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::int32_t at = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    // Passing `begin` as the lower bound keeps the backward step from reading into the part
    // already trimmed.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin), at, c);
    if (!u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(at);
  }
  return text.substr(begin, end - begin);
}

bool ends_with_unicode_space(std::string_view text) {
  if (text.empty()) return false;
  std::int32_t at = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, at, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

ViewFilterRule view_filter_rule_from_line(std::string_view line) {
  const ViewFilterRawRule raw{std::string(line)};
  std::string_view text = trim_unicode_space(line);
  if (text.empty() || text.front() == '#') return raw;
  bool negated = false;
  if (text.front() == '!') {
    negated = true;
    text.remove_prefix(1);
    if (text.empty() || text.front() == '!') return raw;
  }
  if ((text.size() >= 2 && text.starts_with("\\!")) || text.ends_with('/')) return raw;
  const bool anchored = text.starts_with('/');
  std::string_view body = text;
  while (body.starts_with('/')) body.remove_prefix(1);
  // A bare name may match at any depth: not a path.
  if (!anchored && body.find('/') == std::string_view::npos) return raw;
  if (body.empty() || body.front() == '!') return raw;
  auto unescaped = unescaped_body(body);
  if (!unescaped || unescaped->empty()) return raw;
  // Checked after unescaping so that a stored path has no empty component; rules_without_path
  // relies on single '/' separators.
  if (unescaped->find("//") != std::string::npos || unescaped->front() == '/' || unescaped->back() == '/') return raw;
  return ViewFilterPathRule{git_service::unicode_lower(*unescaped), negated};
}

// Consumes one line from the caller's view, and nullopt means the input is used up. "a\r\nb" gives
// "a" and leaves "b"; a final newline does not produce an extra blank rule.
std::optional<ViewFilterRule> parse_view_filter_rule(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return view_filter_rule_from_line(line);
}

std::string view_filter_rule_line(const ViewFilterPathRule& rule) {
  std::string out = rule.negated ? "!/" : "/";
  for (std::size_t i = 0; i < rule.path.size(); ++i) {
    const char c = rule.path[i];
    // A leading '!' is escaped because the reader refuses a body that starts with a bare one: the
    // path "!a" is written as "/\!a". Elsewhere '!' has no special meaning.
    if (escaped_on_write(c) || (i == 0 && c == '!')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> view_filter_rule_pattern(const ViewFilterRule& rule) {
  if (const auto* path = std::get_if<ViewFilterPathRule>(&rule)) return view_filter_rule_line(*path);
  const std::string_view text = trim_unicode_space(std::get<ViewFilterRawRule>(rule).text);
  if (text.empty() || text.front() == '#') return std::nullopt;
  return std::string(text);
}

// Drops the rules for the path and for everything below it, negated or not, and keeps raw rules.
// The comparison is exact, so `path` must be lower-cased and without a trailing slash: "art" drops
// "art/old" but keeps "artwork".
std::vector<ViewFilterRule> rules_without_path(std::span<const ViewFilterRule> rules, std::string_view path) {
  std::vector<ViewFilterRule> out;
  for (const ViewFilterRule& rule : rules) {
    if (const auto* p = std::get_if<ViewFilterPathRule>(&rule)) {
      const std::string_view own = p->path;
      if (own == path) continue;
      if (own.size() > path.size() && own.starts_with(path) && own[path.size()] == '/') continue;
    }
    out.push_back(rule);
  }
  return out;
}

// A leading '/' counts as a component of its own, so "Art", "Art/" and "Art/." are single, while
// "/Art" and "./Art" count two. An empty path counts none and gives false.
bool is_single_component_path(std::string_view path) {
  std::size_t count = 0;
  if (path.starts_with('/')) ++count;
  bool first = count == 0;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view piece = path.substr(i, end - i);
    // Interior "." pieces name nothing; a leading one is a component.
    if (!piece.empty() && (piece != "." || first)) ++count;
    if (!piece.empty()) first = false;
    i = end + 1;
  }
  return count == 1;
}

// Advances the caller's span past the returned name and any skipped ones, so repeated calls walk
// the list to its end.
std::optional<std::string> next_top_level_entry(std::span<const std::string>& names) {
  while (!names.empty()) {
    const std::string& name = names.front();
    names = names.subspan(1);
    if (!ascii_iequals(name, ".tw") && !ascii_iequals(name, ".vosselignore")) return name;
  }
  return std::nullopt;
}

}  // namespace tw2::vossel_service
