#pragma once
// Where a repository's merge store lies, the one mutex per store that every
// user of the process holds around a store operation, and the four store
// operations.
//
// Calling order: locate_merge_store; lock merge_store_mutex(path); exactly one
// store operation; unlock. The operations block the calling thread for their
// file work and the file lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::merge_store {

// The repository whose store is meant: its kind and working folder (a nested
// repository's own folder); for Git the handles git runs with.
struct StoreRepository {
  vcs::VcsKind kind = vcs::VcsKind::Git;
  std::filesystem::path root;
  const git::GitRunnerHandles* git = nullptr;
};

// <folder>/tarnwick/merge-store.json
std::filesystem::path merge_store_path_in(const std::filesystem::path& folder);
// The repository's metadata folder (".vossel", or ".kvt" where that folder is
// the repository's) joined with merge_store_path_in; no git is run.
std::filesystem::path vossel_merge_store_path(const std::filesystem::path& root);

// Git: the absolute git directory git reports, asked once per root folder and
// process (asked again when the cached folder is gone) with a runner of its
// own, so it never waits for the repository's git runs. Errors: the display
// text of the failed git run; "no git runner for <root>" without handles.
std::expected<std::filesystem::path, std::string> locate_merge_store(const StoreRepository& repo);

// The process-wide mutex of one store path; the same object for equal paths.
std::shared_ptr<std::mutex> merge_store_mutex(const std::filesystem::path& store_path);

// Two operations are equal when their variant and every field are.
bool in_progress_op_eq(const InProgressOp& a, const InProgressOp& b);

// What a refresh reads of the working-copy status.
struct RefreshStatus {
  InProgressOp in_progress = git::in_progress_ops::None{};
  std::optional<ConflictSideRevs> conflict_side_revs;
};

// Brings the store into line with the live operation: while one is in
// progress, its conflict paths join the set (entries only ever added); when
// none is, a store of an ended operation (or without entries) goes and one of
// stale conflicts stays with None. `fallback` stands in for a missing or
// invalid file. Writes only on change, and never over a file that is there
// but cannot be read. Never fails: without the file lock it goes on
// unlocked, and a failed write or delete still returns the new store.
std::optional<StoreFile> refresh_merge_store(const std::filesystem::path& store_path, const RefreshStatus& status,
                                             const std::optional<StoreFile>& fallback);

// The entry of `path` becomes `blobs` when it names any id (added empty when
// missing otherwise). No store file: success, nothing created. Errors: a
// store that cannot be read; the lock's and the write's.
std::expected<void, IoError> record_resolved_path(const std::filesystem::path& store_path, const std::string& path,
                                                  const ResolvedBlobs& blobs);
// The entry of `path` set to empty ids (kept, added when missing).
std::expected<void, IoError> record_unresolved_path(const std::filesystem::path& store_path,
                                                    const std::string& path);
// The store file deleted; a missing folder is success and creates nothing.
std::expected<void, IoError> clear_merge_store(const std::filesystem::path& store_path);

}  // namespace tw2::merge_store
