/*
 * Compares, trims and names slash-separated paths, collects them without repeats, parses pairs of
 * counts and looks into a repository's config and git directory. The helpers are independent and
 * share no state.
 */
#include "tw2/git/head_and_paths.hpp"

#include <algorithm>

#include "file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

// A config that cannot be read gives true, the same answer as one that contains the word in any
// letter case.
bool declares_ref_storage(const std::filesystem::path& git_dir) {
  auto config = detail::read_file_bytes(git_dir / "config");
  if (!config) return true;
  return ascii_lower(*config).find("refstorage") != std::string::npos;
}

// Compares segment by segment, so "a/b" sorts before "a.b" although '.' is the lower byte. When
// one path is the start of the other, the shorter comes first.
std::strong_ordering compare_slash_paths(std::string_view a, std::string_view b) {
  const auto sa = split(a, '/');
  const auto sb = split(b, '/');
  const std::size_t n = std::min(sa.size(), sb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = sa[i].compare(sb[i]); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return sa.size() <=> sb.size();
}

void push_unique_path(std::string_view text, std::set<std::string>& set, std::vector<std::string>& list) {
  set.emplace(text);
  // Searches the list, not the set: the set may already hold a path that the list lacks. The list
  // keeps first-seen order.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_count_pair(std::string_view text) {
  const auto fields = split_whitespace(text);
  if (fields.size() != 2) return std::nullopt;
  // parse_u32 takes the one leading '+' itself; stripping another here
  // would let "++3" through.
  auto a = parse_u32(fields[0]);
  auto b = parse_u32(fields[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string submodule_display_name(std::string_view path) {
  std::string p = replace_all(path, "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  const std::string tail = slash == std::string::npos ? p : p.substr(slash + 1);
  // "libs\core/" gives "core"; a path of slashes alone leaves no tail and comes back as it was
  // passed.
  return tail.empty() ? std::string(path) : tail;
}

std::string git_dir_text(const std::filesystem::path& dir) { return path_to_text(resolve_git_dir(dir)); }

}  // namespace tw2::git
