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

// Names the node that a node of another kind staged at a path may replace.
struct ReplacedNodeRef {
  enum class Tag : std::uint8_t { None = 0, ById = 1, ByName = 2 };
  Tag tag = Tag::None;
  // ById: the node; ByName: the parent folder, the name being the path's
  // last component.
  NodeId node = state::INVALID_NODE;

  static ReplacedNodeRef none() { return {}; }
  static ReplacedNodeRef by_id(NodeId node) { return {Tag::ById, node}; }
  static ReplacedNodeRef by_name(NodeId parent) { return {Tag::ByName, parent}; }
};

// Before a node is staged at `path`, removes the node of the other kind that
// stood there: when the named node's `File` bit differs from
// `expected_is_file` (the kind being staged), its delete and its subtree's
// are staged (a link's entry leaves the link list first); a node of the
// right kind (a link and a folder count alike) stays. Nothing named (None),
// or no child of that name (ByName), is success. Errors: "Failed to resolve
// the child node" (the name lookup), "Failed to resolve the replaced node"
// (reading the node), and those of `stage_delete_subtree`.
asio::awaitable<StageResult<void>> stage_replaced_node_removal(ReplacedNodeRef replaced, const state::PathValue& path,
                                                               state::State& state, const state::StoreAccess& access,
                                                               StagingTally& tally, TouchedSet* touched,
                                                               std::uint16_t staged_bits, bool expected_is_file);

}  // namespace vossel::stage
