#pragma once
// A remembered node of a state of a repository, and the rule that tells when
// the store access and state a caller holds no longer match it. Callers may
// refresh before every use: nothing is reopened while the handles match.
//
// A snapshot is a plain value and never changes; staleness is decided from
// the ids the handles hold at the moment of the check (the state's address
// under its table lock).

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state_data {

struct StateSnapshot {
  state::NodeId node = state::INVALID_NODE;  // INVALID: names nothing
  state::RepositoryId repository{};
  state::Hash32 state{};
};

struct SnapshotHandles {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
};

struct ResolvedSnapshot {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
  state::NodeId node = state::INVALID_NODE;
};

// The address `state` was opened from or last stored at.
state::Hash32 current_state_id(const state::State& state);

// False for a snapshot that names nothing; true when the access is of
// another repository or the state's current id differs from the snapshot's.
bool state_snapshot_is_stale(const StateSnapshot& snapshot, const state::StoreAccess& access,
                             const state::State& state);

// Opens a store access for the snapshot's repository through `repository`,
// then the snapshot's state through it. Either failure is the result.
asio::awaitable<state::StateResult<SnapshotHandles>> reload_state_snapshot(const StateSnapshot& snapshot,
                                                                           state::RepositoryContext& repository);

// The handles unchanged when they still match, else reopened ones; the
// handles given are dropped either way.
asio::awaitable<state::StateResult<SnapshotHandles>> refresh_state_snapshot(const StateSnapshot& snapshot,
                                                                            SnapshotHandles held,
                                                                            state::RepositoryContext& repository);

// refresh_state_snapshot, with the snapshot's node.
asio::awaitable<state::StateResult<ResolvedSnapshot>> resolve_state_snapshot(SnapshotHandles held,
                                                                             const StateSnapshot& snapshot,
                                                                             state::RepositoryContext& repository);

}  // namespace vossel::state_data
