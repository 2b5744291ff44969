#pragma once
// The content a new state adds over a base state, found by walking both
// trees one folder pair at a time. Children are paired by name hash; a
// child whose address (hash and tail) is unchanged is skipped with its whole
// subtree, since a folder's address covers everything below it. A changed
// file's address is expanded (fragment_expansion.hpp); a changed or new
// folder is walked in a task of its own. Links are not entered and staged
// deletes contribute nothing.
//
// Errors: a listing error or a base node read error is returned at once
// (after the running tasks ended); a new node read error stops starting
// tasks; errors of sub-walks and expansions: the first one met, once every
// task ended. Both states and the access must outlive the call.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// The addresses below `new_folder` of `fresh` that `base_folder` of `base`
// (INVALID: none) does not hold at the same name, in no particular order.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_changed_file_addresses(
    const StoreAccess& access, State& base, State& fresh, NodeId base_folder, NodeId new_folder,
    FragmentCollectionMode mode, FragmentCollectionCounters& counters);

}  // namespace vossel::state
