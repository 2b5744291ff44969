#pragma once
// Dropping a link node's entry from its state's link list before the node
// stops being that link (deleted, or replaced by a file or folder), so the
// list never names a repository the tree no longer mounts.

#include <asio/awaitable.hpp>

#include "vossel/stage/stage_delete.hpp"

namespace vossel::stage {

// Removes the link-list entry of link `node` (its linked repository id is the
// 16-byte tail of the node's address). A node that is no link has no entry:
// success. Errors: "Failed deserializing state node block", and the link
// list's own (`LinkNotFound` when the list holds no such entry).
asio::awaitable<StageResult<void>> remove_link_for_kind_change(state::State& state, const state::StoreAccess& access,
                                                               NodeId node);

}  // namespace vossel::stage
