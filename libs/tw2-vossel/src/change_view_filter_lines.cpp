/*
 * Renders view filter lines as text, each ended by a line break, copying raw lines unchanged and
 * escaping the paths of rules.
 */
#include "tw2/vossel/change_view_filter_lines.hpp"

namespace tw2::vossel {

namespace {

// An exclude rule for "a*b" is rendered as "!/a\*b"; a "!" is escaped only as the path's first
// character.
void append_escaped_rule_path(std::string& out, const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool special = c == '\\' || c == '*' || c == '?' || c == '[' || c == '{' || (i == 0 && c == '!');
    if (special) out += '\\';
    out += c;
  }
}

}  // namespace

std::string render_view_filter(const std::vector<ViewFilterLine>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (const auto* raw = std::get_if<ViewFilterRawLine>(&line)) {
      out += raw->text;
    } else {
      const auto& rule = std::get<ViewFilterRule>(line);
      if (rule.exclude) out += '!';
      out += '/';
      append_escaped_rule_path(out, rule.path);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tw2::vossel
