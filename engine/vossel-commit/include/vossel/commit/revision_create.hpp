#pragma once
// The two steps that turn a staged state into the latest revision of its
// branch.
//
// `create_commit_revision` settles the new revision's parents, refuses a
// staged state whose changes were made on a revision the branch has left,
// and finishes the state in place: the staged state object becomes the new
// revision (the tree pipeline fragments and rehashes it, the metadata is
// written, the history woven, the state stored). Content the pipeline writes
// is registered with the commit's write tracker and may upload in the
// background; every such write is awaited before the step returns, also
// when the state could not be stored, so no upload outlives the step.
//
// `store_commit_as_branch_latest` then writes, in this order: "branch-head"
// by compare-and-swap from the head read before the commit (with its status
// and history records), "anchor-current", the flush a whole-revision
// provider needs, "branch-last-sync" when the staged state had been
// synchronised to the current revision, and "anchor-staged" (the remaining
// dirty state, or all zero). The stores are flushed before the swap and the
// mutable store again right after it, so that on disk, too, the revision
// comes before "branch-head" and "branch-head" before the anchors: a
// process killed in between leaves either the old revision everywhere or
// the new one as the branch latest with the anchors behind, which a sync
// brings in line. A failure before the swap leaves the branch,
// the anchors and the staged anchor as they were; the new state's blocks
// stay unreferenced. In a dry run (the call context's `dry_run`) none of
// these records is written: the revision exists and nothing else changed.
//
// Both run inside the commit's engine call, one after the other, while the
// caller holds the repository's write token.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/commit/fragment.hpp"
#include "vossel/commit/walk.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/call_statistics.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::commit {

using error_set::CommitError;
template <class T>
using CommitOutcome = std::expected<T, CommitError>;

inline constexpr const char* kStaleParent = "Staged state has stale parent";
inline constexpr const char* kBackgroundUploadFailed = "Background fragment upload task failed during commit";

// Per-path messages (links by link node path, layers by target path).
using CommitMessageTable = std::map<std::string, std::string>;

// How often a commit reports progress, and how much.
struct CommitPacing {
  std::chrono::nanoseconds interval{};
  bool detailed = false;
  // The engine's statistics counters when the commit began.
  storage::CallStatisticsSnapshot baseline{};
};

// None for event level 0. The interval is the event interval, 100 ms when
// it is 0 and never below 10 ms; level 2 and up is detailed. The baseline
// is taken now.
std::optional<CommitPacing> commit_pacing_for(std::uint32_t event_level, std::uint32_t event_interval_ms);

// What the commit tree pipeline (walk, fragmenting, deletions, rehash, root
// hash, delta block) gets. `tracker` must not be kept past the call: the
// commit waits for the tracker's last handle.
struct CommitTreeInput {
  const repository::Repository* repository = nullptr;
  state::SharedState staged;   // the state being committed, changed in place
  state::SharedState current;  // the revision the staged tree is compared with
  state::NodeId root = state::ROOT_NODE;
  // The staged tree's node ids do not correspond to `current`'s: match
  // nodes by the counterpart search.
  bool self_parent = false;
  const std::shared_ptr<write::WriteTracker>* tracker = nullptr;
  std::optional<CommitPacing> pacing;
  std::shared_ptr<const CommitMessageTable> link_messages;
  // The working copy's file-system operation the commit runs in.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // The stores of the repository `staged` belongs to (a layer's or a linked
  // repository's); null: `repository`'s own.
  std::shared_ptr<const state::StoreAccess> access;
  // Set: commits the staged link nodes instead of the pipeline's own step.
  LinkNodeCommitter link_nodes;
  // The path filter of the repository `staged` belongs to; null:
  // `repository`'s own.
  std::shared_ptr<const state::RepositoryFilter> filter;
  // None: the records of the files read are `staged`'s repository's.
  std::optional<ModifiedTimePlacement> records;
  // Null: the working copy shows the whole state.
  std::shared_ptr<const ExposedFolder> exposed;

  const std::shared_ptr<const state::StoreAccess>& stores() const { return access ? access : repository->access; }
};
using CommitTreePipeline = std::function<asio::awaitable<CommitOutcome<void>>(const CommitTreeInput&)>;

struct RevisionInput {
  repository::SharedRepository repository;
  state::SharedState current;
  state::Hash32 current_id{};
  state::SharedState staged;
  std::vector<std::uint8_t> metadata;  // the commit's metadata block
  std::shared_ptr<const CommitMessageTable> link_messages;
  state::Hash32 reference{};  // the staged state's reference hash, read before any change
  branch::BranchId branch{};
  state::NodeId root = state::ROOT_NODE;
  std::optional<CommitPacing> pacing;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // As in CommitTreeInput: another repository's stores, the link step, its
  // filter and where its records go.
  std::shared_ptr<const state::StoreAccess> access;
  LinkNodeCommitter link_nodes;
  std::shared_ptr<const state::RepositoryFilter> filter;
  std::optional<ModifiedTimePlacement> records;
  std::shared_ptr<const ExposedFolder> exposed;
};

struct CreatedRevision {
  state::Hash32 id{};
  state::SharedState state;  // the staged state object, now the revision
  state::StateHeader header;  // as stored: number and parents
  // The revision the staged state had been synchronised to (all zero: none);
  // taken out of the header before the store so it never names a revision.
  state::Hash32 last_sync{};
};

// Errors: `Internal` "Staged state has stale parent"; `NothingStaged` for a
// staged tree identical to the current one without the force switch (the
// call context's `filter_bypass`); the pipeline's and the state store's
// errors; a failed background write with "Background fragment upload task
// failed during commit".
asio::awaitable<CommitOutcome<CreatedRevision>> create_commit_revision(const RevisionInput& input,
                                                                      const CommitTreePipeline& pipeline);

struct BranchLatestInput {
  repository::SharedRepository repository;
  state::SharedState current;
  state::Hash32 current_id{};
  const CreatedRevision* created = nullptr;
  state::Hash32 expected_head{};  // all zero when the branch had none
  branch::BranchId branch{};
};

// Errors: "Failed to store current branch latest" (`BranchAdvanced` when
// another writer moved the head), "Failed to serialize current revision
// anchor", "Failed deserializing state node block", "Failed to serialize
// staged revision state", "Failed to serialize staged anchor". A failed
// flush for a whole-revision provider is logged and dropped. Emits event
// 161 on success.
asio::awaitable<CommitOutcome<void>> store_commit_as_branch_latest(const BranchLatestInput& input);

// Event 161 for `created`, a revision of `repository` on `branch`.
void emit_revision_committed(const state::RepositoryId& repository, const branch::BranchId& branch,
                             const CreatedRevision& created);

using repository::branch_handle_of;

}  // namespace vossel::commit
