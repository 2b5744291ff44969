/*
 * Small helpers that read fields from lines of git output and check or reshape paths. They work on
 * text alone and never look at the file system, so a path need not exist. Malformed lines give an
 * empty optional. Some results are views into the caller's strings, which must outlive them.
 */
#include "tw2/git/path_helpers.hpp"

#include <algorithm>

#include "tw2/git/text.hpp"

namespace tw2::git {

// Fields after the third are ignored; fewer than three give nothing.
std::optional<std::array<std::string, 3>> split_three_fields(std::string_view line) {
  auto f = split_whitespace(line);
  if (f.size() < 3) return std::nullopt;
  return std::array<std::string, 3>{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::optional<std::pair<std::string, std::uint64_t>> parse_remote_ref_line(std::string_view line) {
  static constexpr std::string_view kPrefix = "refs/remotes/";
  auto f = split_whitespace(line);
  // A bare prefix gives an empty name, not nothing.
  if (f.size() < 2 || !f[0].starts_with(kPrefix)) return std::nullopt;
  auto number = parse_u64(f[1]);
  if (!number) return std::nullopt;
  std::string_view name = f[0].substr(kPrefix.size());
  // "refs/remotes/origin/HEAD 5" is left out, being a remote's pointer to its default branch,
  // while "refs/remotes/origin/main 5" gives "origin/main" and 5.
  if (name.size() > 4 && name.ends_with("/HEAD")) return std::nullopt;
  return std::pair{std::string(name), *number};
}

std::optional<std::string_view> next_trimmed_path(std::span<const std::string> entries, std::size_t& position) {
  while (position < entries.size()) {
    // The position moves on before the entry is checked, so repeated calls with the same variable
    // walk the list once and skip entries made of slashes.
    std::string_view e = entries[position++];
    while (!e.empty() && e.front() == '/') e.remove_prefix(1);
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    if (!e.empty()) return e;
  }
  return std::nullopt;
}

std::vector<std::string> prefix_paths_with_base(const std::filesystem::path& base,
                                                std::vector<std::filesystem::path> paths) {
  const std::string b = replace_all(path_to_text(base), "\\", "/");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(b + "/" + replace_all(path_to_text(p), "\\", "/"));
  return out;
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& folder) {
  // The size test keeps the root: "/" stays "/", while "a//" becomes "a".
  std::string trimmed = folder.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

bool is_plain_relative_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() == '/') return false;
  std::size_t names = 0;
  bool first = true;
  for (auto piece : split(text, '/')) {
    if (piece.empty()) continue;
    if (piece == ".") {
      // A leading "." is refused but a later one is ignored: "./a" fails and "a/./b" passes. Any
      // ".." fails, even in "a/../b", which would stay inside.
      if (first) return false;
      continue;
    }
    first = false;
    if (piece == "..") return false;
    ++names;
  }
  return names > 0;
}

std::vector<std::string_view> remove_listed_lines(std::vector<std::string_view> entries, std::string_view text) {
  // A final line feed ends the last line rather than starting an empty one,
  // so that only an empty line of the text matches an empty entry.
  std::vector<std::string_view> listed;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    listed.push_back(line);
  }
  // Removes every copy of a listed entry and keeps the order of the rest.
  std::erase_if(entries, [&](std::string_view e) { return std::find(listed.begin(), listed.end(), e) != listed.end(); });
  return entries;
}

}  // namespace tw2::git
