#pragma once
// One page of a file's history in a Git repository: every commit on the
// first-parent line of the shown head that changed the file (renames
// followed), preceded by the versions the upstream has and the head has not,
// each with its sync state; only the page's versions are completed with sizes
// and the commit a merge brought in. Full histories are kept in the caller's
// cache so that paging costs no further walks.
//
// Lock: `cache_mutex` guards `cache`; it is held only for single look-ups,
// copies and inserts, never while git runs.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/log_parser.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/file_history.hpp"
#include "tw2/vcs/file_history_cache.hpp"

namespace tw2::git {

// The records of `log --first-parent --follow -M --format=<record format>
// --raw --no-abbrev --end-of-options <revision> -- <path>` (literal
// pathspecs), newest first; records without a change line are skipped. An
// unborn HEAD answers an empty list, unless the revision starts at an object
// id. Errors: the classified git failure, Cancelled, Internal for an
// option-like revision.
GitExpected<std::vector<FileLogRecord>> run_file_log(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& work_dir, std::string_view revision,
                                                      std::string_view path, const vcs::CancellationToken& cancel);

// The details filled in for the merge entries of a window being completed.
// Lookups own copies of what they need, so any number may run at once; each
// runs one git process.
struct MergeLookup {
  std::string commit_id;
  std::string path;
  std::uint64_t position = 0;  // of the entry in the loader's list
  bool operator==(const MergeLookup&) const = default;
};

struct MergeLookupResult {
  std::uint64_t position = 0;
  std::optional<CommitInfo> commit;
};

// One lookup per position (in position order) whose entry is a merge.
// Every position must lie inside `entries`.
std::vector<MergeLookup> select_merge_lookups(const std::vector<vcs::FileHistoryEntry>& entries,
                                              const std::vector<std::uint64_t>& positions);

// The first commit git lists for "<id>^1..<id> -- <path>" (literal pathspec):
// what the merge brought in for the file from any parent besides the first,
// or the merge itself when it resolved the file its own way. No commit when
// git fails (a root commit, a cancellation) or lists none.
MergeLookupResult lookup_merged_commit(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       const MergeLookup& lookup, const vcs::CancellationToken& cancel);

std::optional<std::string> content_locator_at(const std::vector<vcs::FileHistoryEntry>& entries,
                                              std::uint64_t position);

// The first commit git lists for "<commit>^1..<commit>^2 -- <path>"
// (literal pathspec): the newest commit of the merged branch that touched the
// file. This is what the loader shows for a merge version. None when git fails
// or lists none.
std::optional<CommitInfo> find_merged_commit(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                             std::string_view commit, std::string_view path,
                                             const vcs::CancellationToken& cancel);

// The history entry of one file-log record: the version's blob is the old
// one for a deletion, else the new one, and gives the "ver:" thumbnail key and
// the content locator (neither for an all-zero id); copies count as added and
// keep no earlier path. Not completed: no size, no merged commit.
vcs::FileHistoryEntry file_history_entry_from_log(const FileLogRecord& record, vcs::SyncState sync);

// False when the repository in `work_dir` is a shallow clone (the "shallow"
// file of its common git directory names a commit); every failure to tell is
// true.
bool file_history_is_complete(const std::filesystem::path& work_dir);

struct FileHistoryRequest {
  std::filesystem::path work_dir;
  std::string path;        // repository-relative, "/" separators, after the service's path mapping
  std::string viewed_ref;  // the shown branch, or "HEAD"
  vcs::FileHistoryAnchor window;
  std::uint32_t limit = 50;
};

// The page of `request`. A head that cannot be resolved (no commit yet, a
// bad ref) gives an empty complete page and caches nothing. Failures of the
// upstream walk and the local-only set leave those versions out or "unknown"
// and keep the history out of the cache. Errors: the head walk's classified
// failure; Cancelled once `cancel` has fired, even with a page computed.
GitExpected<vcs::FileHistoryPage> load_file_history(const GitRunnerHandles& handles, const FileHistoryRequest& request,
                                                    vcs::FileHistoryCache& cache, std::mutex& cache_mutex,
                                                    const vcs::CancellationToken& cancel);

}  // namespace tw2::git
