/*
 * Parses text that git has already printed: rev-list lines into a commit with its parents, and
 * NUL-separated raw log output into blob ids with their paths.
 */
#include "tw2/git/unpushed.hpp"

#include <cctype>

#include "tw2/git/text.hpp"

namespace tw2::git {

std::optional<std::string> nonzero_object_id(std::string_view id) {
  if (id.empty() || id.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// A root commit gives an empty parent list, a blank line nullopt.
std::optional<std::pair<std::string, std::vector<std::string>>> parse_rev_list_parents_line(std::string_view line) {
  const auto words = split_whitespace(line);
  if (words.empty()) return std::nullopt;
  return std::pair{std::string(words[0]), std::vector<std::string>(words.begin() + 1, words.end())};
}

std::vector<LfsCandidate> lfs_candidates_from_raw_log(std::string_view output) {
  const auto items = split(output, '\0');
  std::vector<LfsCandidate> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    if (item.starts_with('\x01')) {
      // A commit marker: 0x01 and the commit's hexadecimal id.
      item.remove_prefix(1);
      while (!item.empty() && std::isxdigit(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    }
    while (item.starts_with('\n')) item.remove_prefix(1);
    if (!item.starts_with(':') || i + 1 >= items.size()) continue;
    const auto f = split(item.substr(1), ' ');
    if (f.size() < 5) continue;
    // Advancing i here consumes the path, so a file name that begins with ':' is not read as the
    // next record.
    const std::string_view path = items[++i];
    // Old mode 000000 is an added file; as the new mode it is a deletion, which leaves no blob to
    // list. Symbolic links (120000) and submodules (160000) fail both checks.
    const bool old_ok = f[0] == "000000" || f[0] == "100644" || f[0] == "100755";
    const bool new_ok = f[1] == "100644" || f[1] == "100755";
    if (auto id = nonzero_object_id(f[3]); old_ok && new_ok && id) out.push_back({std::move(*id), std::string(path)});
  }
  return out;
}

}  // namespace tw2::git
