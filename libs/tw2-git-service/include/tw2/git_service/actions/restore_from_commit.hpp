#pragma once
// Bringing files back to their content in one commit: a selection over the
// working copy or, keeping the originals, as "_restored" copies beside them
// (under a free name: nothing that exists is overwritten); and one file's
// version to a target path of the user's choice.
//
// Both write only inside the project (every destination is checked against
// the resolved project root and the repository's data folder before it is
// written), refuse files another program holds, hold the hooks' operation
// guards while writing and reload [changes, tree] after success. The action
// lock is not taken. Blocks; call from a worker thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

enum class RestoreMode : std::uint8_t { Overwrite, KeepOriginal };
// "overwrite", "keepOriginal"; nothing for another text.
std::optional<RestoreMode> parse_restore_mode(std::string_view text);

struct RestoreCounts {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  bool operator==(const RestoreCounts&) const = default;
};

// The commit's changed files that exist after it (no deletions, no
// submodules), in listing order. Errors: the listing's.
git::GitExpected<std::vector<std::string>> list_commit_file_paths(const GitRepoService& service,
                                                                  std::string_view commit);

// Errors: the listing's; the classified diff failure; Internal "Cannot
// restore: file is locked by another application: {}" (overwrite only) or a
// destination outside the project or in its data folder; Cancelled; the
// checkout's or content read's; Internal "restore: mkdir {}: {}" / "restore:
// write {}: {}"; the reload's.
git::GitExpected<RestoreCounts> restore_files_from_commit(GitRepoService& service, const ActionContext& context,
                                                          std::string_view commit, const std::vector<std::string>& paths,
                                                          bool keep_original);

// One file's version: in place (source equals target) as
// restore_files_from_commit does it, with its counts (a file the commit
// deleted or that already holds that content is skipped); to another path
// always written (restored 1). A source or target holding "\" is taken as
// spelt when the commit (source) or the disk or index (target) holds that
// name, else with "\" read as "/". Errors: Internal for a target in the data
// folder or outside the project, a locked target (overwrite), "restore: mkdir
// {}: {}", "restore: replace {}: {}" or "restore: resolve {}: {}"; the git
// run's; the reload's.
git::GitExpected<RestoreCounts> restore_file_version_action(GitRepoService& service, const ActionContext& context,
                                                   std::string_view commit, std::string_view source,
                                                   std::string_view target, RestoreMode mode);

}  // namespace tw2::git_service
