#pragma once
// The fragmenting task of a commit: takes the files the staged-tree walk
// (walk.hpp) sends into the node channel and commits each in a task of its
// own: checks that no merge conflict is left in it, reads it from the
// working copy, stores its content as fragments and rewrites its node with
// the new content address, size and mode. At most the context's
// `task_limit` file tasks (never more than kUnfinishedTaskLimit) are
// unfinished at once; a full set holds back the intake, which lets the
// channel fill and slows the walk.
//
// The first error ends the intake (the receiver is closed, so the walk's
// next send fails); running file tasks finish and the error is returned.
// Nodes committed before it keep their new values: the caller drops the
// staged state. Each file task changes only its own node (under its block's
// write lock), its delta entry and the counters.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "vossel/commit/delta_block.hpp"
#include "vossel/commit/walk.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::commit {

// Where the modified-time records of the files a commit reads go: keyed for
// the repository whose scans read them, at the paths its working copy shows
// them. A linked or layer state's files lie below a folder of the top
// repository's working copy, whose scans look for them there.
struct ModifiedTimePlacement {
  working_copy::ModifiedTimeKeyForm key_form;
  state::PathValue prefix = path::empty_vossel_path_value();  // where the walked paths begin
  // Queued here (the operation of the commit that stores them); null: in
  // the operation the files are read from.
  std::shared_ptr<working_copy::FilesystemOperation> into;
};

// File tasks a commit runs at once by default: as many working files as the
// write path reads at once (four per processor, 16 to 256). A task past
// that only waits for a file permit of the write path, and each permit given
// back wakes every waiter: a thousand waiting tasks turned each finished
// file into a thousand wake-ups.
std::size_t default_file_task_limit();

// What every file task shares.
struct FragmentContext {
  std::shared_ptr<const state::StoreAccess> access;
  // The working copy the files are read from.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // A merged file whose path this filter holds back is outside the working
  // copy: it keeps the content the merge gave it.
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::shared_ptr<DeltaBuffer> delta;
  std::shared_ptr<CommitProgress> progress;
  // Every content write registers with it; the caller awaits it after
  // dropping its own references to this context.
  std::shared_ptr<write::WriteTracker> tracker;
  bool suppress_side_effects = false;
  // None: the state's own repository, at the walked paths.
  std::optional<ModifiedTimePlacement> records;
  // File tasks unfinished at once (at least 1).
  std::size_t task_limit = default_file_task_limit();
};

// Runs until every sender of the channel is gone and the channel is drained,
// or until the first error; then waits for the file tasks still running.
asio::awaitable<CommitResult<void>> fragment_staged_files(std::shared_ptr<const FragmentContext> context,
                                                          storage::ChannelReceiver<NodeChannelItem> receiver);

// Commits one file. A file whose size, mode and content equal its node's and
// that is not staged as added, moved, copied or merged only loses its marks
// and gets no delta entry. Errors: "Failed deserializing state block",
// `Conflict` with the path, "checking {} for conflict markers", "Failed to
// get metadata for file {}", `FileNotFound` with the path, "Failed writing
// file {} to immutable store".
asio::awaitable<CommitResult<void>> commit_staged_file(std::shared_ptr<const FragmentContext> context,
                                                       NodeChannelItem item);

// True when the working file at `path` may be committed (no conflict marker
// line; content that is not text counts as clean), false when a marker line
// is left. A missing file, or one that cannot be opened or read, may be
// committed (a missing file or a read failure is logged "Conflict check
// cannot read {}: {}"); taking its content reports what is wrong with it.
// Fails only when the path cannot be placed below the working-copy root.
asio::awaitable<CommitResult<bool>> check_file_for_conflict_markers(
    std::shared_ptr<working_copy::FilesystemOperation> operation, state::PathValue path);

}  // namespace vossel::commit
