#pragma once
// The details a file history fills in for the merge entries of the window it
// completes: which entries are merges, the commit a merge brought in for the
// file, and an entry's content locator. Lookups own copies of what they need,
// so any number may run at once; each runs one git process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/history_types.hpp"
#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/file_history.hpp"

namespace tw2::git_service {

struct MergeLookup {
  std::string commit_id;
  std::string path;
  std::uint64_t position = 0;
  bool operator==(const MergeLookup&) const = default;
};

struct MergeLookupResult {
  std::uint64_t position = 0;
  std::optional<git::CommitInfo> commit;
};

// One lookup per position (in position order) whose entry is a merge.
// Every position must lie inside `entries`.
std::vector<MergeLookup> select_merge_lookups(const std::vector<vcs::FileHistoryEntry>& entries,
                                              const std::vector<std::uint64_t>& positions);

// The first commit git lists for "<id>^1..<id> -- <path>" (literal pathspec);
// no commit when git fails (a root commit, a cancellation) or lists none.
MergeLookupResult lookup_merged_commit(const git::GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       const MergeLookup& lookup, const ActionContext& context);

std::optional<std::string> content_locator_at(const std::vector<vcs::FileHistoryEntry>& entries,
                                              std::uint64_t position);

}  // namespace tw2::git_service
