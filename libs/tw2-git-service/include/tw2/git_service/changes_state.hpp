#pragma once
// The changes slice of a Git repository's state: the tree of changed files
// and what the status said about HEAD and the working copy when it was built.
// The first six fields go into the state snapshot; the others live only in
// memory. Equality is field by field, in this order.

#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/git/in_progress_op.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

struct ChangesState {
  ArenaTree tree;  // the changed files, their folders, submodules, nested repositories
  std::optional<std::string> branch;
  bool is_detached = false;
  bool is_merging = false;
  bool is_rebasing = false;
  std::set<std::string> staged_paths;
  std::map<std::string, std::string> renames;  // new path -> old path
  std::set<std::string> changed_folders;       // the root as ""
  std::optional<std::string> head_commit;      // HEAD of the status the slice came from
  std::optional<git::InProgressOp> in_progress;
  // Vossel projects: the previous paths of renamed files (the browser hides
  // them from the tree), and whether the engine marked any entry with the
  // first of its further flags.
  std::set<std::string> moved_away;
  bool engine_flagged_entries = false;
  bool operator==(const ChangesState&) const = default;
};

// The paths of the files (and submodules) the slice lists; folders are left out.
std::set<std::string> changes_listed_paths(const ChangesState& changes);

// Every folder above each of `paths`, up to and including the root (""); a
// trailing "/" marks a folder entry, which does not count itself.
std::set<std::string> ancestor_folders(const std::set<std::string>& paths);

// The front end's form: "tree", "branch", "isDetached", "isMerging",
// "isRebasing", "stagedPaths" (the stored fields).
void to_json(nlohmann::json& out, const ChangesState& changes);

}  // namespace tw2::git_service
