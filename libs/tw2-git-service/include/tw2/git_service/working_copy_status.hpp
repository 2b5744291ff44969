#pragma once
// The working-copy status the merge and conflict screens ask for, for a Git
// project (from the changes slice when loaded, without running git; else the
// provider's status read) and for a Vossel project (from its service's
// slices, its active operation and, when something is in progress, the
// engine's revision status). Each slice is read under its own lock and
// released before the next; no lock is held across a git or engine call.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/status.hpp"
#include "tw2/git_service/path_selection.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

struct ProjectWorkingCopyStatus {
  std::vector<git::WorkingCopyEntry> entries;
  std::optional<std::string> branch;
  bool is_detached = false;
  bool is_unborn = false;
  std::optional<std::string> head_commit;
  git::InProgressOp in_progress = git::in_progress_ops::None{};
  bool is_merging = false;
  bool is_rebasing = false;
  std::map<std::string, PathDisplayMetadata> conflict_metadata;
  std::optional<git::ConflictSideRevs> conflict_side_revs;
  bool needs_sync = false;
  bool operator==(const ProjectWorkingCopyStatus&) const = default;
};

// The revisions that stand for the two sides of an operation's conflicts.
std::optional<git::ConflictSideRevs> in_progress_source_ref(const git::InProgressOp& op);
std::vector<std::string> in_progress_conflict_paths(const git::InProgressOp& op);

// Errors: the display text of a failed status read.
std::expected<ProjectWorkingCopyStatus, std::string> git_working_copy_status(GitRepoService& service);

// What a Vossel project's status is assembled from; the engine calls are
// functions so that this layer stays below the engine adapter.
struct VosselStatusInputs {
  struct BranchInfo {
    std::string branch;
    bool incoming_merge = false;  // the first closing flag
    bool needs_sync = false;      // the second
  };
  struct ActiveOp {
    std::uint32_t kind = 0;  // 0 merge, 1 revert, 2 and above sync
    std::string a, b;
  };
  struct RevisionStatus {
    std::string revision, revision_staged, revision_merged;
  };
  std::optional<BranchInfo> branch_info;  // absent: not loaded
  std::optional<ArenaTree> tree;          // absent: not loaded
  std::function<std::optional<ActiveOp>()> active_op;
  std::function<std::optional<RevisionStatus>()> backend_status;  // absent: failed
  std::function<std::optional<std::string>(const std::string& revision)> backend_revision_info;
};

ProjectWorkingCopyStatus vossel_working_copy_status(const VosselStatusInputs& inputs);

}  // namespace tw2::git_service
