#pragma once
// Writing a synchronisation's target into the working copy and recording the
// result: the current anchor and its branch, the modified-time records of
// the written files, the staged anchor, the view file and, when the target
// came from the server, the branch's new local latest and last sync. The
// whole step runs inside one file-system operation of the instance's
// provider, which is finished on every path.
//
// Damaged records or content in the local store end the step before the
// working copy changes (the realization checks the contents it will write
// first). Otherwise nothing is rolled back: a failure after the working copy
// changed leaves it at the target with the records written so far.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/state/revision_metadata.hpp"
#include "vossel/state/state.hpp"
#include "vossel/sync/layer_sync.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

enum class TargetKind : std::uint8_t { Local = 0, Remote = 1 };

// How the sync's log names the side a target came from: "remote" or "local".
constexpr std::string_view describe_target_side(TargetKind kind) {
  return kind == TargetKind::Remote ? "remote" : "local";
}

struct SyncRealization {
  const repository::Repository* repository = nullptr;  // required
  const branch::RepositoryHandle* branch_handle = nullptr;  // required
  const SyncServices* services = nullptr;  // required
  SyncRequest request;
  std::optional<std::string> view_text;  // the view file's text when `request.view` is present
  // The repository's filter with that view in place of its own; realize
  // writes through it.
  std::shared_ptr<const filter::RepositoryFilter> view_filter;
  state::SharedState current;
  Hash32 current_revision{};
  state::SharedState target;
  Hash32 target_revision{};
  BranchId record_branch{};
  // The working copy's branch: the current anchor's, else the default one.
  // The anchor moves to the target's branch unless that is this branch or
  // this branch was created from the target.
  BranchId sync_branch{};
  // The branch the resolved revision records, when the target came from a
  // revision argument.
  std::optional<BranchId> resolved_branch;
  bool force = false;
  TargetKind kind = TargetKind::Local;
  // The layers' targets the sync matched to the target (empty: none); they
  // follow the main working copy before any anchor is written.
  std::vector<std::optional<LayerSyncEntry>> layers;
};

// Realizes the target and records it (see the file comment), unless the
// call is a dry run, which records nothing. Failures, each ending the step:
// "Failed to start filesystem operation"; the realization's own failure
// (`LocalModifications` when local edits would be lost: a sync that is not
// resetting keeps them only with `forward_changes`); "Failed to serialize
// current revision anchor"; "Failed to rebase staged anchor"; "Failed to
// write view filter {path}"; "Failed to store revision as current branch
// latest"; and, after success only, "Failed to finish filesystem
// operation". A request restricted to a dependency set writes only the
// set's files (realize_target.hpp).
asio::awaitable<SyncResult<void>> realize_sync_changes(const SyncRealization& run);

// Makes `revision` the branch's local latest (from whatever head it had)
// and records it as the branch's last sync. Failure: context "Failed to
// store revision as current branch latest".
asio::awaitable<SyncResult<void>> store_revision_as_branch_latest(const branch::RepositoryHandle& repository,
                                                                  const BranchId& branch, const Hash32& revision);

// What the revision `state` records about itself, read from its checked
// metadata blob (a revision without one records nothing). Failure: context
// "Failed to deserialize metadata".
asio::awaitable<SyncResult<state::RevisionMetadata>> load_revision_metadata(const state::StoreAccess& access,
                                                                            const state::State& state);

// The "branch" entry of the revision's metadata; zero when the revision has
// no metadata or no such entry. Failure: context "reading the branch a
// revision records".
asio::awaitable<SyncResult<BranchId>> read_revision_branch(const state::StoreAccess& access, const state::State& state);

// Replaces the engine folder's "view" file with `text`, through a temporary
// sibling renamed over it. Failure: Internal "repository context has no dot
// vossel path" without an engine folder; context "Failed to write view filter
// {path}".
asio::awaitable<SyncResult<void>> write_view_file(const repository::Repository& repository, const std::string& text);

}  // namespace vossel::sync
