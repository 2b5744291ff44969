#include "tw2/ignore/ignore_writer.hpp"

#include <algorithm>

#include "vossel/error_set/utf8.hpp"

namespace tw2::ignore {
namespace {

bool all_stars(std::string_view s) {
  return !s.empty() && s.find_first_not_of('*') == std::string_view::npos;
}

// "\/" becomes "/", and a component of three or more "*" becomes "**" (it
// means the same). A pattern holding neither comes back unchanged.
std::string rewrite_star_components(std::string_view pattern) {
  std::string text;
  text.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '/') {
      text.push_back('/');
      ++i;
    } else {
      text.push_back(pattern[i]);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('/', start);
    const std::string_view part =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += (part.size() > 2 && all_stars(part)) ? std::string_view("**") : part;
    if (end == std::string::npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

// The engine project's folder as literal text of a line: a name such as
// "[ab]" read as a pattern would ignore "a/Library" and "b/Library" instead
// of its own. Both git and the engine's filter take "\\" before a character
// as that character.
std::string prefix_of(std::optional<std::string_view> engine_project) {
  if (!engine_project || engine_project->empty()) return {};
  std::string prefix;
  for (char c : *engine_project) {
    switch (c) {
      case '\\': prefix += '/'; continue;
      case '*': case '?': case '[': case ']': case ',': case '{': case '}': prefix += '\\'; break;
      default: break;
    }
    prefix += c;
  }
  prefix.push_back('/');
  return prefix;
}

// The forms both writers share: everything but the Folder kind.
std::string common_line(const IgnoreRule& rule, std::optional<std::string_view> engine_project) {
  switch (rule.match_kind) {
    case IgnoreMatchKind::ProjectFolder:
      return "/" + prefix_of(engine_project) + std::string(rule.value) + "/";
    case IgnoreMatchKind::Extension:
      return "*." + std::string(rule.value);
    case IgnoreMatchKind::Folder:
    case IgnoreMatchKind::FileName:
    case IgnoreMatchKind::Glob:
      break;
  }
  return std::string(rule.value);
}

}  // namespace

bool is_conflicting_reinclude(std::string_view line) {
  if (!line.starts_with('!')) return false;
  const std::string rest = rewrite_star_components(line.substr(1));
  const bool rooted = rest.starts_with('/');
  const std::size_t first_non_slash = rest.find_first_not_of('/');
  const std::string_view pattern =
      first_non_slash == std::string::npos ? std::string_view() : std::string_view(rest).substr(first_non_slash);
  const std::string_view first = pattern.substr(0, pattern.find('/'));
  if (first.size() < 2 || !all_stars(first)) return false;
  if (rooted || pattern == "**") return true;
  if (pattern.starts_with("**/")) {
    const std::string_view tail = pattern.substr(3);
    return tail.find('/') != std::string_view::npos || tail == "**";
  }
  return pattern.find('/') != std::string_view::npos;
}

std::filesystem::path GitIgnoreWriter::ignore_file_path(const std::filesystem::path& project_folder) const {
  return project_folder / ".gitignore";
}

std::string GitIgnoreWriter::format_rule_line(const IgnoreRule& rule,
                                              std::optional<std::string_view> engine_project) const {
  if (rule.match_kind == IgnoreMatchKind::Folder) return "**/" + std::string(rule.value) + "/";
  return common_line(rule, engine_project);
}

std::optional<IgnoreConflict> GitIgnoreWriter::find_conflict(std::string_view) const { return std::nullopt; }

std::filesystem::path VosselIgnoreWriter::ignore_file_path(const std::filesystem::path& project_folder) const {
  return project_folder / ".vosselignore";
}

std::string VosselIgnoreWriter::format_rule_line(const IgnoreRule& rule,
                                                 std::optional<std::string_view> engine_project) const {
  if (rule.match_kind == IgnoreMatchKind::Folder) return std::string(rule.value) + "/";
  return common_line(rule, engine_project);
}

std::optional<IgnoreConflict> VosselIgnoreWriter::find_conflict(std::string_view file_text) const {
  // The engine reads the first line after a UTF-8 byte-order mark.
  if (file_text.starts_with("\xEF\xBB\xBF")) file_text.remove_prefix(3);
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    ++number;
    // Trimmed as the engine's filter reads the line, Unicode white space included.
    const std::string_view line = vossel::error_set::trim_white_space(file_text.substr(start, end - start));
    if (is_conflicting_reinclude(line)) return IgnoreConflict{std::string(line), number};
    start = end + 1;
  }
  return std::nullopt;
}

const IgnoreWriter& ignore_writer_for(vcs::VcsKind kind) {
  static const GitIgnoreWriter git;
  static const VosselIgnoreWriter vossel;
  return kind == vcs::VcsKind::Vossel ? static_cast<const IgnoreWriter&>(vossel) : git;
}

}  // namespace tw2::ignore
