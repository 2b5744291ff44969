/*
 * Turns the text of one rule into a case-folded pattern with flags, and derives from that pattern
 * the depth range and other facts used when rules are stored. normalize_filter_pattern comes
 * first, since pattern_depth_bounds works on its pattern and name_only results. The helpers that
 * look for sets and groups step over a backslash together with the byte after it, and share
 * bracket_set_end so that they agree on where a set stops.
 */
#include "vossel/filter/filter_rule.hpp"

#include <vector>

#include "vossel/filter/glob_match.hpp"
#include "vossel/path/case_fold.hpp"

namespace vossel::filter {
namespace {

std::string_view drop_one_trailing_backslash(std::string_view c, bool& dropped) {
  dropped = !c.empty() && c.back() == '\\';
  return dropped ? c.substr(0, c.size() - 1) : c;
}

// True when some top-level brace group (outside bracket sets, '\' escaping
// one byte) holds a '/'.
bool top_level_group_has_slash(std::string_view p) {
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      const std::size_t end = bracket_set_end(p, i);
      if (end != std::string_view::npos) i = end;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == '/' && depth > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t bracket_set_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  // A ']' straight after the opening, or after its '!' or '^', is a member: `[]a]` ends at index
  // 3, not 1.
  if (i < p.size() && p[i] == ']') ++i;
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == ']') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool has_bracket_set_with_slash(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      const std::size_t end = bracket_set_end(p, i);
      if (end == std::string_view::npos) return false;
      if (p.substr(i + 1, end - i - 1).find('/') != std::string_view::npos) return true;
      i = end;
    }
  }
  return false;
}

NormalizedPattern normalize_filter_pattern(std::string_view text) {
  NormalizedPattern out;
  out.dir_only = text.ends_with('/');
  const bool anchored = text.starts_with('/');
  const std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) {
    text = {};
  } else {
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
  }
  std::string pattern = path::case_fold_text(text);

  if (pattern.find("***") != std::string::npos || pattern.find("**\\/") != std::string::npos) {
    std::string joined;
    bool first_component = true;
    for (std::string_view c : split_path_segments(pattern)) {
      if (!first_component) joined += '/';
      first_component = false;
      bool dropped = false;
      const std::string_view bare = drop_one_trailing_backslash(c, dropped);
      if (is_globstar_component(bare)) {
        joined += dropped ? "*/**" : "**";
      } else {
        joined += c;
      }
    }
    pattern = std::move(joined);
  }

  if (pattern.starts_with("**/") && pattern.find('/', 3) == std::string::npos) {
    pattern.erase(0, 3);
    out.name_only = pattern != "**";
  } else if (pattern == "**") {
    out.name_only = false;
  } else {
    out.name_only = !anchored && pattern.find('/') == std::string::npos;
  }
  out.pattern = std::move(pattern);
  return out;
}

DepthBounds pattern_depth_bounds(std::string_view pattern, bool name_only, bool has_braces) {
  if (name_only) return {1, kUnboundedDepth};
  const std::vector<std::string_view> comps = split_path_segments(pattern);
  std::uint32_t after_globstar = 0;
  bool any_globstar = false;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (comps[i] == "**") any_globstar = true;
    if (i > 0 && comps[i - 1] == "**") ++after_globstar;
  }
  const std::uint32_t count = static_cast<std::uint32_t>(comps.size());
  const std::uint32_t k = count - after_globstar;
  DepthBounds b;
  b.min = k <= 1 ? 1 : k;
  if (has_bracket_set_with_slash(pattern)) b.min = 1;
  if (has_braces && k > 1 && top_level_group_has_slash(pattern)) b.min = 1;
  b.max = any_globstar ? kUnboundedDepth : count;
  return b;
}

bool is_literal_pattern(std::string_view pattern) {
  // Braces alone leave a pattern literal: `a{b,c}` is one name, while `*.{c,h}` is a glob with a
  // group.
  return pattern.find_first_of("*?[\\]") == std::string_view::npos;
}

std::string escape_glob_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '*': case ',': case '?': case '[': case '\\': case ']': case '{': case '}': out += '\\'; break;
      default: break;
    }
    out += c;
  }
  return out;
}

}  // namespace vossel::filter
