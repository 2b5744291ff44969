#pragma once
// Whether an entry the filter now rules out, added in the working copy but
// never staged, can be handed back to the staging scan's caller (which drops
// such nodes from the state): a file or link always can; a folder only when
// nothing below it is staged, so a staged descendant keeps its folder.

#include <asio/awaitable.hpp>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::scan {

// `node` is a child of the folder being compared in `state`. Folders below
// it are listed with their staged deletes. Errors: "Failed to list the
// staged directory" for `node`'s own listing, "Failed to resolve an added
// directory" around a failure below it; read errors of `node` unchanged.
asio::awaitable<state::StateResult<bool>> check_filtered_staged_node(state::State& state,
                                                                     const state::StoreAccess& access,
                                                                     state::NodeId node);

}  // namespace vossel::scan
