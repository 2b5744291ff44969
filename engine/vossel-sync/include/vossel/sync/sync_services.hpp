#pragma once
// What a synchronisation uses of the engine beyond the state tree and the
// stores, as one record the caller fills: the way to the remote, revision
// specifiers and lookups, repository and branch metadata, the merge of
// diverged lines and the listing of a store's instances. Each is a plain
// callable so that the call frame wires the real ones and tests their fakes;
// the record is read-only once the sync starts.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/sync/instance_notice.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/state/state.hpp"
#include "vossel/sync/sync_request.hpp"

namespace vossel::sync {

using error_set::SyncError;
template <class T>
using SyncResult = std::expected<T, SyncError>;

using BranchId = std::array<std::uint8_t, 16>;

inline constexpr const char* kSyncLogTarget = "vossel_revision::revision::sync";

using history::ResolvedBranch;
using history::ResolvedRevision;
using history::RevisionLookupSource;

// The repository's metadata as a sync needs it.
struct RepositoryMetadata {
  BranchId default_branch{};
  std::string default_branch_name;
};

// A branch's metadata record as a sync needs it.
struct BranchMetadata {
  std::string name;
  // The revisions the branch was created from, first parent first.
  std::vector<Hash32> parent_revisions;
  // Why the record holds no readable name (the name is then empty); the
  // sync event then also does not call its target a latest of the branch.
  std::optional<SyncError> name_failure;
};

// The engine's specifier resolution, with the current anchor's branch for a
// specifier that names none.
asio::awaitable<SyncResult<ResolvedRevision>> resolve_revision_on_current_branch(
    const repository::Repository& repository, const branch::RepositoryHandle& handle, const std::string& specifier,
    RevisionLookupSource source);

// The lookup by number on the server's side only.
asio::awaitable<SyncResult<std::optional<Hash32>>> find_remote_revision_by_number_on_branch(
    const branch::RepositoryHandle& handle, const BranchId& branch, std::uint64_t number);

// One layer of a sync: its configuration record and the state it moves to.
struct LayerSyncEntry {
  config::Layer layer;
  // The layer repository's stores as the sync opened them; null: the main
  // repository's stores under the layer's repository id.
  std::shared_ptr<const state::StoreAccess> access;
  Hash32 target{};
};

// What layer matching found for a sync's target: the instance's layers with
// their targets, and the main target when the layers ask for another one.
struct LayerMatch {
  std::vector<std::optional<LayerSyncEntry>> layers;
  std::optional<Hash32> target;
};
// Matches the instance's layers to `target` (the main repository as branch
// code sees it, the current state, the record branch: the branch the
// target revision records, else the sync branch; the target, and whether
// layers that stay where they are are listed too: a view change or a reset
// realizes them again).
using LayerMatcher = std::function<asio::awaitable<SyncResult<LayerMatch>>(
    const repository::Repository&, const branch::RepositoryHandle& main, const state::State& current,
    const BranchId& record_branch, const Hash32& target, bool include_unchanged)>;

// The engine's layer matching: every layer of "layer.toml", its repository
// reached through the main repository's stores and remote under the layer's
// repository id, gets the layer revision that goes with `target` (the
// latest of the layer's branch, or the revision whose metadata value for the
// layer's entry equals the target's). When the layers matched an older main
// revision, that one is the match's target. A layer whose branch latest
// cannot be found, like any other failure, fails the sync (see
// layer/layer_revisions.hpp). No "layer.toml", or an all-zero branch: no
// layers.
asio::awaitable<SyncResult<LayerMatch>> match_layers_for_sync(const repository::Repository& repository,
                                                              const branch::RepositoryHandle& main,
                                                              const state::State& current,
                                                              const BranchId& record_branch, const Hash32& target,
                                                              bool include_unchanged);

struct SyncServices {
  // The repository's remote; empty: no remote is configured.
  branch::RepositoryHandle::RemoteConnector connect;
  // How the connection shows itself in the sync event.
  std::string remote_display;
  // A specifier without a branch part names a revision of the current
  // anchor's branch.
  std::function<asio::awaitable<SyncResult<ResolvedRevision>>(const repository::Repository&,
                                                              const branch::RepositoryHandle&, const std::string&,
                                                              RevisionLookupSource)>
      resolve_revision = resolve_revision_on_current_branch;
  // The revision numbered `number` on the server's line of the branch; none
  // when the server does not know one.
  std::function<asio::awaitable<SyncResult<std::optional<Hash32>>>(const branch::RepositoryHandle&, const BranchId&,
                                                                   std::uint64_t)>
      find_remote_revision_by_number = find_remote_revision_by_number_on_branch;
  std::function<asio::awaitable<SyncResult<RepositoryMetadata>>(const repository::Repository&)> repository_metadata;
  std::function<asio::awaitable<SyncResult<BranchMetadata>>(const branch::RepositoryHandle&, const BranchId&)>
      branch_metadata;
  merge::SyncMerge merge = merge_start::run_merge_for_sync;
  InstanceLister instances = registered_instance_lister();
  // Empty: the layers do not follow.
  LayerMatcher layer_revisions = match_layers_for_sync;
};

using repository::branch_handle_of;

// An `InvalidArguments` refusal carrying `message`.
SyncError sync_refusal(std::string message, std::source_location loc = std::source_location::current());

}  // namespace vossel::sync
