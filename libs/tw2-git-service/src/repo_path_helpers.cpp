/*
 * Compares and searches repository paths for the rest of the service. Containment is decided by
 * whole path components, so a shared text prefix alone does not count. The two next_ functions
 * work as cursors: each call resumes at the position the caller holds and moves it past the item
 * returned.
 */
#include "tw2/git_service/repo_path_helpers.hpp"

#include <algorithm>

#include "tw2/git/text.hpp"
#include "tw2/git_service/node_search.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::git_service {
namespace {

bool strictly_inside(std::string_view prefix, std::string_view path) {
  return vcs::path_after_prefix(std::string(prefix), std::string(path)).has_value();
}

// A leading '/' is a part of its own, so "/docs" and "docs" never match.
std::vector<std::string_view> leading_root_and_rest(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.starts_with('/')) {
    out.push_back(text.substr(0, 1));
    text.remove_prefix(1);
  }
  for (std::string_view part : git::split(text, '/')) out.push_back(part);
  return out;
}

// Drops empty and "." components but keeps a leading "/", so "./docs/" equals "docs" and "/docs"
// does not.
std::vector<std::string_view> entry_parts(std::string_view entry) {
  std::vector<std::string_view> out;
  for (std::string_view part : leading_root_and_rest(entry))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::string slash_text(std::string_view bytes) {
  std::string out = git::utf8_lossy(bytes);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool is_same_or_inside(std::string_view prefix, std::string_view path) {
  return path == prefix || strictly_inside(prefix, path);
}

// For ids "a" and "a/b" and path "a/b/c" the result is "a/b". An empty result means that no listed
// id contains the path; at equal depth the later id wins.
std::string deepest_containing_repo_id(const std::vector<std::string>& ids, std::string_view path) {
  const std::string* best = nullptr;
  std::size_t depth = 0;
  for (const auto& id : ids) {
    if (id.empty() || !strictly_inside(id, path)) continue;
    const auto d = vcs::count_path_parts(id);
    if (!best || d >= depth) best = &id, depth = d;
  }
  return best ? *best : std::string();
}

// Skips rows that are neither Loaded nor Sparse, rows whose id does not parse, and the repository
// `id` itself. The result points at the caller's row, which must stay alive.
std::optional<NestedRow> next_nested_row_inside(RepoRowIt& pos, RepoRowIt end, std::string_view id) {
  while (pos != end) {
    const git::RepoRow& row = *pos++;
    if (row.state != git::SubmoduleRowState::Loaded && row.state != git::SubmoduleRowState::Sparse) continue;
    auto parsed = vcs::parse_repository_id(row.path);
    if (!parsed || *parsed == id || !is_same_or_inside(id, *parsed)) continue;
    return NestedRow{std::move(*parsed), &row};
  }
  return std::nullopt;
}

// An entry covers itself and everything below it: "Content/Map" excludes "Content/Map/a" but not
// "Content/Maps". An entry with no components, such as ".", excludes every path.
bool path_not_excluded(const std::vector<std::string>& entries, std::string_view path) {
  const auto parts = leading_root_and_rest(path);
  for (const auto& entry : entries) {
    const auto e = entry_parts(entry);
    // The size test keeps std::equal from reading past the end of the path's components.
    if (e.size() <= parts.size() && std::equal(e.begin(), e.end(), parts.begin())) return false;
  }
  return true;
}

std::string normalized_path_text(std::string_view path) { return slash_text(path); }

// Scans the whole set, because stored texts may contain backslashes and an ordered lookup would
// miss them.
bool path_set_contains_normalized(const std::set<std::string>& set, std::string_view path) {
  const std::string wanted = slash_text(path);
  return std::any_of(set.begin(), set.end(), [&](const std::string& text) { return slash_text(text) == wanted; });
}

// `filter` must be lower case, and an empty one matches every node. Overrides are not considered
// here, only the node's own names.
std::optional<TreeNode> next_matching_changed_entry(TreeNodeIt& pos, TreeNodeIt end, std::string_view filter) {
  while (pos != end) {
    const TreeNode& node = *pos++;
    if (node_matches_search(node, nullptr, filter)) return node;
  }
  return std::nullopt;
}

}  // namespace tw2::git_service
