#pragma once
// The mark decision for one resolved path: given the path's nodes in the
// revision and marked trees and what the working copy holds there, write the
// dirty marks the marked tree needs and count them in the run:
//   - a file both hold: `DirtyModify` (0x0128 for a file the staged tree moved
//     here); with compare-first only when its content differs;
//   - nothing in the working copy: `DirtyDelete` on the node and every
//     descendant inside the view, or, for an add the working copy no longer
//     holds, the add discarded and the traces above it cleared;
//   - a new file or folder: attached with `DirtyAdd`, missing parent folders
//     created as dirty adds; below a file or link nothing is created and the
//     path is counted as unmarkable;
//   - a folder the working copy holds: its entries are walked
//     (dirty_folder.hpp).
// Paths at or below the run's layer targets are left alone; a link node is
// decided in its linked repository's run.
//
// Every mark uses the dirty part only (staged marks untouched) with ext value
// 0. Marks written before a failure stay in the marked state.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "vossel/dirty/dirty_run.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::dirty {

using state::ObservedEntry;

struct DirtyDecision {
  NodePair pair;
  std::optional<Node> marked_node;  // the marked tree's record at pair.marked
  ObservedEntry working;            // NotExist: the working copy holds nothing
  PathValue path;                   // the full path
  std::optional<std::string> parent_text;  // the parent's path below `start_folder`; none: directly in it
  NodeId start_folder = state::ROOT_NODE;  // marked tree id
  filter::FilterPosition position;
};

asio::awaitable<StateResult<void>> update_dirty_marks(std::shared_ptr<DirtyRunContext> context,
                                                      DirtyDecision decision);

// Marks `node` with `bits` (always written); counts one modified. Failure:
// "Failed to mark node as dirty".
asio::awaitable<StateResult<void>> mark_node_modified(DirtyRunContext& context, NodeId node, std::uint16_t bits);

// Whether the working file equals the revision tree's node `revision_node`:
// a file of the same executable state whose probe finds it unchanged.
// Errors: "Failed to get current node", "Failed to compare a file to the
// current revision".
asio::awaitable<StateResult<bool>> file_matches_revision(DirtyRunContext& context, NodeId revision_node,
                                                         const ObservedEntry& working, const PathValue& path);

// `DirtyDelete` on `node` and, below a folder, on every descendant the view
// admits; a node already marked so is not walked again. Errors: "Failed
// deserializing state node block", "Failed to mark node as dirty delete",
// "Invalid node hierarchy in dirty delete walk", "Failed to get child name".
asio::awaitable<StateResult<void>> mark_dirty_delete_walk(DirtyRunContext& context, NodeId node, PathValue path,
                                                          filter::FilterPosition position);

// The folder that receives a new node: `parent_text` walked from
// `start_folder`, missing folders created as dirty adds (not counted); or
// the refusal naming the component (counted in `parent_text`) that
// is a file or link.
struct NotAFolder {
  std::size_t components = 0;  // components of parent_text up to and including that one
};
using AddParent = std::variant<NodeId, NotAFolder>;
asio::awaitable<StateResult<AddParent>> ensure_dirty_add_parent(DirtyRunContext& context,
                                                                const std::optional<std::string>& parent_text,
                                                                NodeId start_folder);

// Counts an unmarkable path; the first one sets the run's message "Cannot
// mark {} dirty: {} is not a directory".
void record_unmarkable_path(DirtyRun& run, std::string_view path, std::string_view not_a_folder);

}  // namespace vossel::dirty
