#pragma once
// Which head of a branch a file history starts from when the local and the
// remote head differ: the one that is ahead. The remote head wins when the
// local head lies on its parent line; the local head wins when it is
// numbered higher, or when the remote line passes below its number (or
// ends) without meeting it, because the lines diverged and the local work
// is what the user has.

#include <asio/awaitable.hpp>
#include <expected>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::file_ops {

using error_set::FileHistoryError;

// Chooses between `local` and `remote` (either may be all zero: unknown).
// Walking the remote parent line takes at most one step per revision
// number between the two heads; a line that does not lose a number each
// step (damaged, or cyclic) fails with MaxHistorySearchDepth instead of
// walking forever. A local head numbered 0 ends the walk at the line's
// first revision. States that cannot be opened are passed on.
asio::awaitable<std::expected<state::Hash32, FileHistoryError>> choose_history_start_head(
    const state::StoreAccess& access, state::Hash32 local, state::Hash32 remote);

}  // namespace vossel::file_ops
