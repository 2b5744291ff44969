#pragma once
// The commit tree pipeline: turns the staged tree of one state into
// committed nodes. In order it walks the staged tree and stores the content
// of changed files (two tasks running together, fed through the node
// channel, with a progress ticker), commits the deletions, rehashes every
// changed directory from the root, moves the root hash into the tree header
// and writes the delta block. A linked repository's state runs the same
// steps without the ticker and its events.
//
// Every step's error ends the pipeline and is returned with its context
// frames; what earlier steps wrote into the staged state and the stores
// stays (the caller drops the state or retries the commit). The ticker is
// stopped on every path.
//
// Events, in this order: 158 (payload: a zero word), 159 per tick (the
// first at once), 160 after the deletions, each 159 and 160 carrying a
// `CommitProgressEvent`. After a failure of the walk, the fragmenting or the
// deletions, 160 is not sent.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/commit/delta_block.hpp"
#include "vossel/commit/fragment.hpp"
#include "vossel/commit/walk.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::commit {

inline constexpr std::string_view kFailedToUpdateRootHash = "Failed to update tree root hash";

// The tree the deletion step compares the staged tree with.
enum class CommitBaseMode : std::uint8_t {
  ReferenceState = 0,  // the state the staged tree was built on
  SelfParent = 1,      // the commit's own first parent
  NoBase = 2,          // the chosen id is all zero (a first commit)
};

struct CommitBase {
  CommitBaseMode mode = CommitBaseMode::NoBase;
  state::Hash32 id{};
};

// The reference state, or with `self_parent` the first parent; NoBase when
// that id is all zero.
CommitBase choose_commit_base(const state::State& staged, bool self_parent);

// What the deletion step receives; everything outlives the call.
struct DeletionStepInputs {
  state::State& staged;
  const state::StoreAccess& access;
  CommitBase base;
  DeletionList& deleted;
  DeletionList& below_deleted;
  DeltaBuffer& delta;
  CommitProgress& progress;
};
using DeletionStep = std::function<asio::awaitable<CommitResult<void>>(DeletionStepInputs)>;

struct PipelineInputs {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState staged;
  // The folder the walk starts at, whose paths begin at the operation's
  // root: the root, or the folder of a layer's repository that the working
  // copy shows. The rehash always starts at the root.
  state::NodeId root = state::ROOT_NODE;
  // Null: the working copy shows all of the state below `root`; set: only
  // this folder of it, at the working copy's root (`root` stays the root).
  std::shared_ptr<const ExposedFolder> exposed;
  // The working copy the staged files are read from.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // None: the records of the files read are the state's own repository's.
  std::optional<ModifiedTimePlacement> records;
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  // The ticker's period; none for a linked repository's state: no ticker
  // and no events.
  std::optional<std::chrono::milliseconds> progress_period;
  std::shared_ptr<CommitProgress> progress = std::make_shared<CommitProgress>();
  bool self_parent = false;
  // Registered with by every content write; awaited by the caller once the
  // pipeline has returned and these inputs are dropped.
  std::shared_ptr<write::WriteTracker> tracker;
  bool suppress_side_effects = false;
  LinkNodeCommitter commit_link_node;
  // Empty: the commit's own deletion step (`commit_deletions`).
  DeletionStep commit_deletions;
  // Asked once the deletions are committed, with the delta recorded so far:
  // true ends the pipeline there with ok, the tree neither rehashed nor
  // given a delta block (a linked state whose staged nodes changed nothing).
  std::function<bool(const DeltaBuffer&)> stop_before_rehash;
};

asio::awaitable<CommitResult<void>> fragment_files_and_rehash_tree(PipelineInputs inputs);

// The outcome of the two recursion tasks (none: the task panicked or was
// cancelled): a task that did not run to its end gives "Recursion task
// failed", the walk's first; then the fragmenting task's error, then the
// walk's. The walk's error mostly says only that the channel closed under it.
CommitResult<void> combine_recursion_outcomes(std::optional<CommitResult<void>> walk,
                                              std::optional<CommitResult<void>> fragment);

// Moves the root node's hash and size into the tree header (zeroing both in
// the node). A root block that is not loaded has nothing to move. An equal
// hash leaves header and state alone; a new one marks the tree header
// changed and the state modified.
asio::awaitable<CommitResult<void>> update_tree_root_hash(state::State& staged, const state::StoreAccess& access);

}  // namespace vossel::commit
