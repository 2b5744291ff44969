#pragma once
// The staged-tree walk of a commit: one task per walked directory visits the
// staged children of a state and decides what the commit does with each.
// Files with staged content go into the node channel, where the fragmenting
// task (fragment.hpp) stores them; nodes staged for deletion are listed for
// the deletion step, with the subtrees below deleted directories; link nodes
// are handed to the link commit; subdirectories get walk tasks of their own
// while the walk limit has a permit, and are walked inline otherwise, so the
// walk never waits for a permit. Unstaged subtrees are never entered.
//
// The walk and the fragmenting share the progress record below; a ticker
// reports it as engine event 159 while they run.
//
// Locks: each deletion list and the delta buffer have their own lock, taken
// only to append or take; the progress counters are atomics. Node blocks are
// read under their own read lock by the state code. No lock is held across a
// suspension point.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/commit/delta_block.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/subtree_expansion.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/storage/periodic_ticker.hpp"

namespace vossel::commit {

using error_set::CommitError;

// How far the walk may run ahead of the fragmenting, in files.
inline constexpr std::size_t kNodeChannelCapacity = 200'000;
// Subdirectory walk tasks that may run at once; beyond it the walk descends
// inline.
inline constexpr std::size_t kWalkTaskPermits = 20'000;
// A walk or fragmenting task brings its unfinished spawned tasks back below
// this many at every checkpoint.
inline constexpr std::size_t kUnfinishedTaskLimit = 10'001;

inline constexpr std::string_view kRecursionTaskFailed = "Recursion task failed";
inline constexpr std::string_view kFailedDeserializingBlock = "Failed deserializing state block";
inline constexpr std::string_view kDiscardFailed = "Failed discarding node staged for delete";

// Whether `flags` hold every bit of `value`.
inline bool holds_all_flags(std::uint16_t flags, std::uint16_t value) { return (flags & value) == value; }

// A failed `result` as a commit error with one more frame carrying `message`.
template <class T, class E>
CommitResult<T> with_commit_context(std::expected<T, E>&& result, std::string_view message) {
  return error_set::add_context<CommitError>(std::move(result), message);
}

// A spawned task that panicked or was cancelled, or a node channel that
// closed under the walk: `Internal` with the context "Recursion task failed".
CommitError recursion_task_failed();

using CommitProgressEvent = storage::CommitProgressEvent;

// The shared counters of one commit. Relaxed atomic additions, except
// `finished_files` (sequentially consistent: it is the one readers compare
// with `files` to tell that every file task ended).
struct CommitProgress {
  std::atomic<std::uint64_t> queued_files{0};
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> deleted_non_files{0};
  std::atomic<std::uint64_t> finished_files{0};
  std::atomic<std::uint64_t> committed_files{0};
  std::atomic<std::uint64_t> written_bytes{0};
  // Kept only with `detailed`.
  std::atomic<std::uint64_t> added_files{0};
  std::atomic<std::uint64_t> modified_files{0};
  std::atomic<std::uint64_t> moved_files{0};
  std::atomic<std::uint64_t> copied_files{0};
  std::atomic<std::uint64_t> changed_bytes{0};
  std::atomic<std::uint64_t> detailed_written_files{0};
  // The deletion step's slot freeing.
  std::atomic<std::uint64_t> freed_file_nodes{0};
  std::atomic<std::uint64_t> freed_other_nodes{0};
  // Link nodes whose linked state was committed.
  std::atomic<std::uint64_t> committed_links{0};
  std::atomic<bool> finished{false};
  // Set before the commit starts; never changed while it runs.
  bool detailed = false;

  // A plain copy, for events 159 and 160.
  CommitProgressEvent snapshot() const;
};

// One file for the fragmenting task.
struct NodeChannelItem {
  state::SharedState state;
  // Its working-copy path; for a file outside the exposed folder (below),
  // its path in the state.
  state::PathValue path;
  state::NodeId node = state::INVALID_NODE;
  // Outside the exposed folder: the working copy does not hold it, so it
  // keeps the content its node has (a merge's, or the committed one).
  bool outside = false;
};

// The one folder of a state that the working copy shows at its root, as a
// link that exposes a folder of its repository shows it in the link's
// folder. The walk still starts at the state's root: what a merge staged
// beside the folder is committed with the content the merge gave it, and
// paths from the folder down are the working copy's.
struct ExposedFolder {
  state::NodeId node = state::ROOT_NODE;
  std::string path;       // its path in the state
  std::string link_path;  // the link's path from the top repository's working copy
};

// The nodes staged for deletion, or those below deleted directories, as
// (node id, flags) in the order they were found.
struct DeletionList {
  mutable std::shared_mutex lock;
  std::vector<std::pair<state::NodeId, std::uint16_t>> nodes;  // guarded by lock

  void append(state::NodeId node, std::uint16_t flags);
  void append_all(std::span<const std::pair<state::NodeId, std::uint16_t>> more);
  // Everything, leaving the list empty.
  std::vector<std::pair<state::NodeId, std::uint16_t>> take();
  std::size_t size() const;
};

// Commits the linked state below one staged link node; `path` is the link
// node's path. Runs as a task of the walk.
using LinkNodeCommitter =
    std::function<asio::awaitable<CommitResult<void>>(state::NodeId link, state::PathValue path)>;

// Shared by every task of one walk; each holds a reference. The last one
// to go drops `sender`, which ends the fragmenting task's intake.
struct WalkContext {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState staged;
  storage::ChannelSender<NodeChannelItem> sender;
  std::shared_ptr<DeltaBuffer> delta;
  std::shared_ptr<DeletionList> deleted;
  std::shared_ptr<DeletionList> below_deleted;
  std::shared_ptr<CommitProgress> progress;
  std::shared_ptr<state::SubtreeTaskBudget> walk_limit;  // kWalkTaskPermits
  // The working copy, for removing the side files of resolved merges.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // The call leaves the working copy's side files alone.
  bool suppress_side_effects = false;
  // Empty: a staged link node fails the walk.
  LinkNodeCommitter commit_link_node;
  // Null: the working copy shows the whole state.
  std::shared_ptr<const ExposedFolder> exposed;
};

// `Conflict` with `path` when `flags` hold every bit of StagedMergeConflict
// but not every bit of StagedMergeResolved.
CommitResult<void> check_unresolved_conflict(std::uint16_t flags, const state::PathValue& path);

// Walks directory `directory` (at `path`) and, through the tasks it spawns,
// everything staged below it. Returns once every spawned task has ended: the
// first error any of them met, or ok. After an error no further child is
// visited; work already done stays.
//
// With an exposed folder, `directory` lies above it (the walk meets the
// folder on its way down) unless it is the folder itself. What is staged
// outside the folder cannot be read from or resolved in the working copy:
// an open conflict there is `Conflict` (its path in the repository linked at
// the link's path) with a context saying why; a staged link there, or a
// file without content, is refused too.
asio::awaitable<CommitResult<void>> walk_staged_tree(std::shared_ptr<WalkContext> context, state::NodeId directory,
                                                     state::PathValue path);

// Emits event 159 with a snapshot of `progress` at once and then every
// `period`, until the returned ticker is stopped.
storage::PeriodicTicker start_commit_progress(asio::any_io_executor executor, std::chrono::milliseconds period,
                                              std::shared_ptr<const CommitProgress> progress);

// Emits `kind` (159 or 160) carrying `progress`'s snapshot.
void emit_commit_progress(storage::EngineEventKind kind, const CommitProgress& progress);

}  // namespace vossel::commit
