#pragma once
// The guarded writes of the merge's side files, shared by the entry's steps.
// Each looks at what stands at the side path first (without following a
// symbolic link) and refuses to replace anything the merge did not write.

#include <asio/awaitable.hpp>

#include "vossel/realize/merge_results.hpp"

namespace vossel::realize::detail {

// The store address a node's content is read from.
storage::Address stored_address(const state::Node& node);

// The side path with its suffix after the whole path text.
state::PathValue side_path(const state::PathValue& path, std::string_view suffix);

// Writes an empty "~base" side file unless one is there already. A user's
// own file at the path is `LocalModifications`; any other failure is returned
// too, for the caller to decide.
asio::awaitable<RealizeResult<void>> write_empty_side_file(const MergeRealization& run, const state::PathValue& side);

// Copies the local file to the "~mine" side file (nothing in a dry run).
// Whatever already stands at the side path is refused: only the merge knows
// what the local file held before it.
asio::awaitable<RealizeResult<void>> copy_local_to_side_file(const MergeRealization& run, const state::PathValue& local,
                                                             const state::PathValue& side);

}  // namespace vossel::realize::detail
