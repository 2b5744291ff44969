#pragma once
// Loading a state's node blocks, with their name tables, ahead of a walk
// that visits the whole tree. A walk meets blocks one after another as it
// follows sibling lists, so each load waits for the one before; loaded here
// side by side, the walk finds them in memory. Only a state whose blocks all
// fit in its recent ring is loaded (otherwise the later loads would push the
// first ones out before the walk reached them).

#include <asio/awaitable.hpp>
#include <cstddef>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state {

// Loads every block of `state` (at most `width` loads at once) and gives the
// number of blocks now in memory. A block that fails to load is left out:
// the walk that needs it reads it again and meets its error there. A state
// with more blocks than its recent ring holds is left alone (0).
asio::awaitable<std::size_t> prefetch_node_blocks(SharedState state, std::shared_ptr<const StoreAccess> access,
                                                  std::size_t width);

}  // namespace vossel::state
