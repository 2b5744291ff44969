#pragma once
// Before a staged tree is committed, changes that are only dirty (they
// record what differs in the working copy) are taken out of it, so the
// committed tree holds exactly what was staged:
//  - an unstaged addition leaves the tree with its subtree;
//  - an unstaged move is returned to the node's place in the base state;
//    moves that must wait for another return are retried until every pass
//    returns or drops one, so the retry always ends;
//  - a dirty link whose pin is not staged gets its committed pin back (the
//    revision its pinned working state was built on);
//  - every dirty mark (and its stamp) is cleared;
//  - every directory on the path of a staged change, and every directory a
//    staged node moved out of, is staged with its ancestors.
// Only subtrees that carry `Dirty` are entered: a clean tree costs one read.
//
// The driver re-marks the returned moves dirty on the next staged state.
// Runs as one task while the caller holds the repository for writing; node
// blocks are locked by the state primitives it calls. A failure leaves the
// edits made so far in the tree: the commit fails and the state is not
// stored.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "vossel/error_set/commit_errors.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

// Kinds of a returned move's node.
enum class UnstagedNodeKind : std::uint32_t { Directory = 0, File = 1, Link = 2 };

// A move the separation undid: the node's path before it went back.
struct UnstagedMove {
  std::shared_ptr<const state::PathValue> record;
  state::NodeId node = state::INVALID_NODE;
  UnstagedNodeKind kind = UnstagedNodeKind::Directory;
};

// Separates the unstaged changes of `staged`, whose tree was built on the
// stored state at `reference`. Errors carry one context frame naming the
// failing step. Linked states are read through `access` under the linked
// repository's id.
asio::awaitable<std::expected<std::vector<UnstagedMove>, error_set::CommitError>> separate_unstaged_changes(
    state::State& staged, const state::StoreAccess& access, const state::Hash32& reference);

}  // namespace vossel::commit
