/*
 * Checks whether held handles still match a remembered node's repository and state, and reopens
 * them when they don't. Resolving goes through refreshing, which reloads only on missing or stale
 * handles, and then adds the snapshot's node. The coroutines take the snapshot and repository
 * context by reference, so both must outlive the await.
 */
#include "vossel/state_data/state_snapshot.hpp"

#include <mutex>
#include <shared_mutex>

namespace vossel::state_data {

state::Hash32 current_state_id(const state::State& state) {
  // The address is copied out while the shared lock is held, so a concurrent store cannot tear it.
  std::shared_lock guard(state.table_lock);
  return state.table.address;
}

bool state_snapshot_is_stale(const StateSnapshot& snapshot, const state::StoreAccess& access,
                             const state::State& state) {
  // A snapshot that names nothing keeps whatever handles are held.
  if (snapshot.node == state::INVALID_NODE) return false;
  if (access.repository_id != snapshot.repository) return true;
  return current_state_id(state) != snapshot.state;
}

asio::awaitable<state::StateResult<SnapshotHandles>> reload_state_snapshot(const StateSnapshot& snapshot,
                                                                           state::RepositoryContext& repository) {
  auto access = co_await state::open_repository_store_access(repository, snapshot.repository);
  auto opened = co_await state::open_state_header(*access, snapshot.state);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return SnapshotHandles{std::move(access), std::move(*opened)};
}

asio::awaitable<state::StateResult<SnapshotHandles>> refresh_state_snapshot(const StateSnapshot& snapshot,
                                                                            SnapshotHandles held,
                                                                            state::RepositoryContext& repository) {
  // Both handles are tested first because the staleness check dereferences them.
  if (held.access && held.state && !state_snapshot_is_stale(snapshot, *held.access, *held.state)) co_return held;
  // The old handles are released before the reload starts, so they are not held while it waits.
  held = {};
  co_return co_await reload_state_snapshot(snapshot, repository);
}

asio::awaitable<state::StateResult<ResolvedSnapshot>> resolve_state_snapshot(SnapshotHandles held,
                                                                             const StateSnapshot& snapshot,
                                                                             state::RepositoryContext& repository) {
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto refreshing = refresh_state_snapshot(snapshot, std::move(held), repository);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // The node id is passed on unchecked, INVALID_NODE included.
  co_return ResolvedSnapshot{std::move(refreshed->access), std::move(refreshed->state), snapshot.node};
}

}  // namespace vossel::state_data
