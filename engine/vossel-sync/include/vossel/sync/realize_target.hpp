#pragma once
// Moving the working copy from the current state to a target state: the
// engine's diff of the two states, held against the working copy's local
// edits, then written out by the realization. It runs inside the caller's
// file-system operation and records nothing; what to record is the
// caller's.
//
// Local edits: a resetting request overwrites and removes them; otherwise a
// change that would lose one is refused with `LocalModifications` ("Local
// modifications prevent synchronization"), unless the request forwards
// local changes, which keeps the local file and leaves that change out.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/state.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

struct TargetRealization {
  const repository::Repository* repository = nullptr;  // required
  const SyncRequest* request = nullptr;                // required
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  const state::ModifiedTimeRepository* times = nullptr;  // removed paths' records are forgotten there
  state::SharedState current;
  state::SharedState target;
  // Linked folders are replaced even when they hold local edits.
  bool force = false;
  // The filter with the sync's new view; null when the view stays. With
  // one, the realization writes through it and also moves the files the
  // view change reaches (view_change.hpp).
  std::shared_ptr<const filter::RepositoryFilter> view_filter;
};

// An operation flagged to hold the target revision is refused before
// anything else: "Unable to hold a revision through an operation that holds
// no State", context "Holding the target revision".
// A request restricted to a dependency set writes only the changes whose
// file is in the set: the root files and what their dependency blobs name
// (layer/dependency_set.hpp); its failures carry "Failed to resolve
// dependency set", and the set is resolved before the delta is computed.
// Diff failures get the context "Failed to calculate delta changes between
// states"; the local-edit check and the realization report as they do.
// Logs (information, "vossel_revision::fs::realize") "Calculating deltas
// {current} -> {target}" with the two states' addresses and, before the
// local-edit check of a list that is not empty, "Verifying {} changes with
// local file system".
asio::awaitable<SyncResult<void>> realize_target(const TargetRealization& run);

// The staged anchor after the working copy moved to `target`: emptied by a
// reset (its staged and dirty marks belonged to the discarded local
// changes); otherwise the staged state is rebased onto the target: the paths
// it marks as changed are marked again on the target state from the working
// copy (inside `operation`), and the anchor names that state, or nothing
// when no path was carried. The old anchor stays until the carry succeeded.
// An anchor naming the target, none, or one that cannot be read is left
// alone. Store and marking failures are returned.
asio::awaitable<SyncResult<void>> rebase_staged_after_target(const repository::Repository& repository,
                                                             std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                             const Hash32& target, bool reset);

// A node that staging marked itself (not only as the ancestor of one), by
// path, with its staged bits.
struct StagedMark {
  std::string path;
  std::uint16_t bits = 0;
};
// The staged marks of the state at `staged`.
asio::awaitable<SyncResult<std::vector<StagedMark>>> staged_marks_of(const state::StoreAccess& access,
                                                                     const Hash32& staged);
// Stages `marks` again in the state at `carried_id` where a carry left them
// only changed; the stored state's id, none when nothing was marked again.
asio::awaitable<SyncResult<std::optional<Hash32>>> restage_marks(const state::StoreAccess& access,
                                                                 const Hash32& carried_id,
                                                                 const std::vector<StagedMark>& marks);

}  // namespace vossel::sync
