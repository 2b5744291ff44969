#pragma once
// Small tests on repository ids and project-relative paths, shared by the
// commit plan, the stacked commands and the change-list filters. A repository
// id is a '/'-separated project-relative path; "" is the root repository.
//
// The `next_*` functions are steps of lazy sequences: each call moves `pos`
// past every element it examined and yields the next result, or nothing once
// `pos` reaches `end`. None of them fails; what does not qualify is skipped.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/repo_rows.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

// `path` equals `prefix` byte for byte, or lies below it part by part (every
// path lies below "").
bool is_same_or_inside(std::string_view prefix, std::string_view path);

// The deepest non-empty id that holds `path` strictly below it (a later id of
// the same depth wins); "" when none does. A repository's own folder thus
// belongs to the repository that records it.
std::string deepest_containing_repo_id(const std::vector<std::string>& ids, std::string_view path);

struct NestedRow {
  std::string id;  // the row's parsed path
  const git::RepoRow* row = nullptr;
};

using RepoRowIt = std::vector<git::RepoRow>::const_iterator;
using NestedRowIt = std::vector<NestedRow>::const_iterator;

// The next loaded or sparse row whose parsed path lies strictly inside `id`.
std::optional<NestedRow> next_nested_row_inside(RepoRowIt& pos, RepoRowIt end, std::string_view id);

// The next pair whose nearest containing id is `parent` and whose recorded
// commit the parent's commit takes over: ahead, or the same with a commit of
// its own in the plan (`commits` answers for an id; false when it has no
// step).
template <class Commits>
std::optional<std::string> next_taken_child(NestedRowIt& pos, NestedRowIt end, const std::vector<std::string>& ids,
                                            std::string_view parent, const Commits& commits) {
  while (pos != end) {
    const NestedRow& pair = *pos++;
    if (deepest_containing_repo_id(ids, pair.id) != parent) continue;
    const auto relation = pair.row->relation;
    if (relation == git::SubmoduleRelation::Ahead || (relation == git::SubmoduleRelation::Same && commits(pair.id)))
      return pair.id;
  }
  return std::nullopt;
}

// False when an entry covers `path`: the entry, without "." parts, repeated
// and trailing '/' (a leading '/' and ".." stay), is empty, or `path` begins
// with it part by part. The path is taken as it is.
bool path_not_excluded(const std::vector<std::string>& entries, std::string_view path);

// The path as lossy UTF-8 with '\' as '/': the form paths are compared in.
std::string normalized_path_text(std::string_view path);

// `path` and each text of `set` in their normalized form, compared byte for
// byte.
bool path_set_contains_normalized(const std::set<std::string>& set, std::string_view path);

using TreeNodeIt = std::vector<TreeNode>::const_iterator;

// The next node whose name, display name or object class, lower-cased,
// holds `filter` (already lower-cased).
std::optional<TreeNode> next_matching_changed_entry(TreeNodeIt& pos, TreeNodeIt end, std::string_view filter);

// The entry stored under the next text of `keys`; a text without an entry
// sets `failed` and ends the sequence.
template <class KeyIt, class Map>
std::optional<typename Map::mapped_type> next_value_for_key(KeyIt& pos, KeyIt end, const Map& map, bool& failed) {
  if (failed || pos == end) return std::nullopt;
  auto found = map.find(*pos++);
  if (found == map.end()) {
    failed = true;
    pos = end;
    return std::nullopt;
  }
  return found->second;
}

}  // namespace tw2::git_service
