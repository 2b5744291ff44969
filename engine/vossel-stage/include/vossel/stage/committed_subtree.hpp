#pragma once
// Whether staged nodes were ever committed. The staged tree shares node ids
// with the committed tree (the tree of the revision it was built on) for every
// node that existed when it was built, so a staged node was committed exactly
// when the committed tree holds a live node under its id with its kind. A
// staged subtree that no commit holds can be dropped when its files vanish
// from the working tree, instead of being staged as a delete.
//
// Links and staged merges always count as committed: dropping them would lose
// a link registration or a merge result.
//
// Reads only; blocks are loaded as needed and no lock is held across a
// suspension point.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/path/path_text.hpp"
#include "vossel/stage/stage_delete.hpp"

namespace vossel::stage {

// True for the root; otherwise whether `committed` holds a live node `node`
// of the kind `node_flags` names. An id past the committed tree's blocks is
// false, not an error. Errors: "Failed to read the committed tree", "Failed
// to read the committed node block".
asio::awaitable<StageResult<bool>> committed_node_has_same_kind(state::State& committed,
                                                                const state::StoreAccess& access, NodeId node,
                                                                std::uint16_t node_flags);

// The negation, except that links and staged merges (0x410) are false.
asio::awaitable<StageResult<bool>> node_never_committed(state::State& committed, const state::StoreAccess& access,
                                                        NodeId node, std::uint16_t node_flags);

// Whether neither `node` nor anything below it in `staged` was ever
// committed; stops at the first node that was. Errors of the walk or of a
// child's check gain "Failed to list the staged directory".
asio::awaitable<StageResult<bool>> staged_subtree_never_committed(state::State& committed, state::State& staged,
                                                                  const state::StoreAccess& access, NodeId node,
                                                                  std::uint16_t node_flags);

// Whether path `a` is `b` or lies below it.
inline bool path_entry_is_at_or_below(std::string_view a, std::string_view b) {
  return path::vossel_path_has_dir_prefix(a, b);
}

}  // namespace vossel::stage
