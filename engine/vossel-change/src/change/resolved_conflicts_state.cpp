// The facts of a loaded revision that the merged-conflict walks read.

#include <mutex>
#include <shared_mutex>

#include "vossel/change/resolved_conflicts.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_values.hpp"

namespace vossel::change {

RevisionRef state_revision(state::State& state) {
  RevisionRef out;
  {
    // The shared lock lets other readers in and covers just the copy of the address; the copy
    // stays valid once the lock is gone.
    std::shared_lock guard(state.table_lock);
    out.id = state.table.address;
  }
  out.number = state.header().revision_number;
  return out;
}

asio::awaitable<state::StateResult<std::optional<NodeChangeInState>>> find_node_change_in_state(
    state::State& state, const state::StoreAccess& access, state::NodeId node) {
  auto bytes = co_await state::read_delta_block(state, access);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  const auto entry = state::find_delta_entry(*bytes, node);
  // Three outcomes must be kept apart: an error when the delta cannot be read, an empty value when
  // this revision did not touch the node, and otherwise its action and flags.
  if (!entry) co_return std::nullopt;
  co_return NodeChangeInState{entry->first, entry->second};
}

asio::awaitable<state::StateResult<BranchId>> load_state_branch_id(state::State& state,
                                                                   const state::StoreAccess& access) {
  constexpr const char* kFailed = "Failed to deserialize metadata";
  auto blob = co_await state::read_metadata_blob(access, state::read_state_header_digest(state));
  if (!blob) co_return std::unexpected(std::move(blob).error().context(kFailed));
  auto branch = store_handles::read_metadata_id16(*blob, "branch");
  // The metadata reader's error is turned into an internal error through its text, so both
  // failures reach the caller as one type and under the same context.
  if (!branch) co_return std::unexpected(state::internal_error(branch.error().display()).context(kFailed));
  co_return *branch;
}

}  // namespace vossel::change
