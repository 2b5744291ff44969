#pragma once
// The working-copy status of a Git repository and its porcelain v2 parser.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/history_types.hpp"
#include "tw2/git/in_progress_op.hpp"

namespace tw2::git {

// The status of one side of an entry. `from` is set for Renamed and Copied.
struct WorkingCopyFileStatus {
  enum class Kind : std::uint8_t { Unchanged, Modified, Added, Deleted, Renamed, Copied, Untracked, Ignored, Conflicted };
  Kind kind = Kind::Unchanged;
  std::string from;
  bool operator==(const WorkingCopyFileStatus&) const = default;
  bool is(Kind k) const { return kind == k; }
};

struct SubmoduleState {
  bool commit_changed = false;
  bool has_tracked_changes = false;
  bool has_untracked_changes = false;
  bool operator==(const SubmoduleState&) const = default;
};

// One path of the status.
struct WorkingCopyEntry {
  WorkingCopyFileStatus index_status;     // X of git's XY
  WorkingCopyFileStatus worktree_status;  // Y
  std::string path;            // as git wrote it, relative to the root
  std::optional<std::string> head_object_id;
  std::optional<SubmoduleState> submodule_state;
  bool operator==(const WorkingCopyEntry&) const = default;
};

struct WorkingCopyStatus {
  std::vector<WorkingCopyEntry> entries;
  std::optional<std::string> head_oid;
  std::optional<std::string> branch;
  bool is_detached = false;
  bool is_unborn = false;
  std::optional<CommitInfo> head_commit;
  std::optional<InProgressOp> in_progress;
  bool is_merging = false;
  bool is_rebasing = false;
  std::map<std::string, std::string> conflict_metadata;
  std::optional<ConflictSideRevs> conflict_side_revs;
  bool needs_sync = false;
  // From `--branch`'s header records: whether they were read at all, the
  // upstream git names ("# branch.upstream", set only when one is
  // configured) and whether its commit is present ("# branch.ab"), which is
  // when `@{upstream}` resolves.
  bool branch_headers_read = false;
  std::optional<std::string> upstream;
  bool upstream_present = false;
  bool operator==(const WorkingCopyStatus&) const = default;
};

// The status from the output of `status --porcelain=v2 -z --branch`. Records
// that do not parse are skipped; never fails. One pass over the text.
WorkingCopyStatus parse_porcelain_v2_status(std::string_view output);

// Whether the status's own header records tell that `@{upstream}` resolves:
// nothing when they cannot (read without `--branch`, or an unborn branch with
// an upstream).
std::optional<bool> upstream_resolves_per_status(const WorkingCopyStatus& status);

// Maps one XY letter ("." and unknown letters: Unchanged).
WorkingCopyFileStatus file_status_from_code(char code);

// The submodule field ("S" and three letters, or "N..."): nothing unless it
// has at least four characters and does not begin with 'N'.
std::optional<SubmoduleState> parse_submodule_state(std::string_view field);

}  // namespace tw2::git
