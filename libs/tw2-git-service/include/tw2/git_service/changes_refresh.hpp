#pragma once
// Turning a freshly read working-copy status into the changes slice: moves
// found on disk, submodule renames split, submodule rows and untracked nested
// repositories attached to the changes tree, and the slice stored when it
// differs from the stored one.
//
// Blocks on git runs; call from a worker thread. The move and untracked-
// repository caches are locked only inside their steps, the changes slice only
// for the compare-and-store.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/git/status.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// A status entry that stands for a submodule (not a conflicted one).
struct SubmoduleEntry {
  std::string path;
  std::optional<std::string> head_oid;
  bool added_or_removed = false;  // index status Added or Deleted
  git::SubmoduleState state;
};

// A submodule moved with git's move command shows as its old path deleted and
// its new path added; a copied one only as added. Every other entry is kept.
// Returns `entries` unchanged when no submodule entry is renamed or copied.
std::vector<git::WorkingCopyEntry> split_submodule_renames(std::vector<git::WorkingCopyEntry> entries);

std::vector<SubmoduleEntry> collect_submodule_entries(const std::vector<git::WorkingCopyEntry>& entries);

// New path -> old path for renamed entries (the index side first); a later
// entry with the same path replaces an earlier one.
std::map<std::string, std::string> build_origin_map(const std::vector<git::WorkingCopyEntry>& entries);

// Paths whose index side has a change (not ignored) and whose working-tree
// side matches the index, plus the old path of every staged rename.
std::set<std::string> staged_paths_of(const std::vector<git::WorkingCopyEntry>& entries);

struct ChangesRefresh {
  git::WorkingCopyStatus status;  // with detected moves applied
  bool changed = false;           // the stored changes slice changed
};

// The whole refresh of the changes slice from `status`: the HEAD fields of
// changes_state_from_status, plus the staged paths, the renames (see
// build_origin_map), the changed folders and the changes tree, stored only
// when it differs from the stored slice. Never fails: a step whose git run
// fails leaves its part out.
ChangesRefresh refresh_changes(GitRepoService& service, git::WorkingCopyStatus status);
// As above for a status read after `load_ticket` was taken
// (`state().changes.begin_load()`): when a refresh that took a later ticket
// has stored already, this one stores nothing and reports no change.
ChangesRefresh refresh_changes(GitRepoService& service, git::WorkingCopyStatus status, std::uint64_t load_ticket);

}  // namespace tw2::git_service
