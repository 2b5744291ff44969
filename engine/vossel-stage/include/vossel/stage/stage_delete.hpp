#pragma once
// Staging deletes: recording in a state tree (normally the staged state) that
// a node, and for a directory its whole subtree, goes away with the next
// commit. Used for kind changes (a file replaced by a directory), moves and
// the state-storing code.
//
// A delete marks the node `StagedDelete` plus the caller's action and merge
// bits (0x7FE0 of `staged_bits`), keeps the node's own Add bit (an added node
// deleted again carries Add and Delete: no commit ever held it), and marks it
// `DirtyDelete` with stamp 0 unless the caller stages a merge (0x410). The
// marks propagate to the ancestors. A node that already carries every wanted
// bit is left alone and counted nowhere, so a repeated delete is free and a
// subtree already deleted is not descended into.
//
// Counting happens before the mark: a failing mark leaves the counters
// raised; children staged before a sibling failed stay staged. Each deleted
// file sends event 107 (no previous path, its path, code 2).
//
// Node flags change only under the block locks of the mark; the tally and the
// touched set are safe for concurrent tasks.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "vossel/error_set/stage_errors.hpp"
#include "vossel/stage/staging_run.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::stage {

template <class T>
using StageResult = std::expected<T, error_set::StageError>;

inline constexpr const char* kStageLogTarget = "vossel_revision::stage";

// Whether a node with `node_flags` already carries the delete that
// `staged_bits` asks for: `StagedDelete` with the caller's action and merge bits.
constexpr bool carries_staged_delete(std::uint16_t node_flags, std::uint16_t staged_bits) {
  const auto wanted = static_cast<std::uint16_t>((staged_bits & 0x7FE0) | 0x90);
  return (node_flags & wanted) == wanted;
}

// Stages the delete of `node` alone. Gives whether it marked the node (false:
// it already carried the delete). Errors: "Failed deserializing state node
// block" (reading the node), "Failed to mark node as staged".
asio::awaitable<StageResult<bool>> stage_delete_node(state::State& state, const state::StoreAccess& access,
                                                     NodeId node, std::uint16_t staged_bits,
                                                     const state::PathValue& path, StagingTally& tally,
                                                     TouchedSet* touched);

// Stages the delete of `node` and, when it marked a directory, of every node
// below it, children in list order. Listing errors: "Failed to list directory
// node children".
asio::awaitable<StageResult<void>> stage_delete_subtree(state::State& state, const state::StoreAccess& access,
                                                        NodeId node, std::uint16_t staged_bits,
                                                        const state::PathValue& path, StagingTally& tally,
                                                        TouchedSet* touched);

}  // namespace vossel::stage
