#pragma once
// Restoring one path of a target state (normally the staged state) to a node
// taken from another state, and recording that as a staged change. Staging a
// link node, realizing merged paths and the realization code that stages
// what it wrote all come here: the node is known, the working tree is not
// read, nothing is written to disk.
//
// The path's parent must already exist in the target (crossing links on the
// way, a link as the parent itself included; the write then goes into the
// linked state). At the path:
//   - nothing: a copy of the node is attached and marked staged with the
//     node's own staged bits plus `StagedAdd`, unless the node is a staged
//     move (all of 0x110), which keeps exactly its own bits;
//   - a node of the same kind (file, link, directory): it keeps its id; a
//     file or directory takes mode, size and content address, a link takes
//     the new target (and size and mode when they differ); it is marked with
//     the node's staged bits;
//   - a node of another kind: its subtree is staged as deleted, then the new
//     node is added as above.
// Counts go to the run's tally (modified or added, per kind); the target's
// repository is flagged in the touched set. A path the repository filter
// decides on is reported as a path event and left alone.
//
// Runs as one task. Node records change only under their block locks; the
// tally and the touched set are shared safely. Nothing is rolled back: a
// failure after the delete of a different kind leaves that delete staged.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::stage {

// Where a restore writes and what it reports to.
struct RestoreTarget {
  state::State& state;
  const state::StoreAccess& access;
  // The repository's filter; null admits every path.
  const filter::RepositoryFilter* filter = nullptr;
  // Opens linked states met on the way to the parent; empty stops at links.
  state::LinkOpener open_link;
  StagingTally& tally;
  TouchedSet* touched = nullptr;
};

struct RestoredNode {
  NodeId id = state::INVALID_NODE;
  // The repository whose state now holds the node (a linked one when the
  // path runs through a link).
  state::RepositoryId repository{};
  bool added = false;
};

// `filter_selector` names the filter's sets to evaluate (1 ignore, 2 view; 0
// none). Gives the staged node, or none when the filter left the path alone.
// Errors: "Invalid path " + parent path (`Internal` when the parent is
// missing or not a directory), "Failed to resolve node path in state",
// "finding the subnode" (authentication failures, kind kept) / "Failed to
// find subnode", "Failed deserializing state node block", "Failed to repin
// the link", "Failed to add a node to revision tree", "Failed to mark node
// as staged", and those of `stage_delete_subtree`.
asio::awaitable<StageResult<std::optional<RestoredNode>>> restore_path_to_selected_state(
    const RestoreTarget& target, const state::PathValue& path, const state::Node& selected,
    std::uint16_t filter_selector);

// Rewrites link `node` to `target` (and its entry in the state's link list to
// `change`), then puts back the marks it carried before (`previous_flags`):
// its staged bits when it had any, else its `Dirty` mark, so the walks over
// changes still find it. Used by the dirty-delete marking, which repins a
// link it does not mean to stage.
asio::awaitable<StageResult<void>> repin_link_node_keeping_marks(state::State& state, const state::StoreAccess& access,
                                                                 NodeId node, const state::LinkTargetUpdate& target,
                                                                 const state::LinkListChange& change,
                                                                 std::uint16_t previous_flags);

// The bytes of the state record stored at `address`, read through the
// repository's store access (the all-zero address is the empty state: no
// bytes). Errors: the store's, with "Failed to read state data".
asio::awaitable<StageResult<std::vector<std::uint8_t>>> read_state_data_bytes(const state::StoreAccess& access,
                                                                              const state::Hash32& address);

}  // namespace vossel::stage
