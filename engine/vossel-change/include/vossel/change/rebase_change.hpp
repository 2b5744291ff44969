#pragma once
// Rebasing one source change onto the target change at the same path. When
// both sides of a three-way diff touched a path, the source side's change is
// restated so that, applied to the target revision, it brings the source
// side's work over; or the pair is declared a conflict.
//
// The source change is what the source side did relative to the common base,
// the target change what the target side did to the same path. Only the two
// asynchronous operations read the revision state tree and so only they can
// fail; the state tree's error is passed on unchanged, with no partial result.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "vossel/change/compare.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::change {

// A source change and the target change it conflicts with, both whole.
struct ConflictPair {
  NodeChange source;
  NodeChange target;
};
// In order of insertion.
using ConflictList = std::vector<ConflictPair>;

// Sets the flags of both changes to exactly Conflict (every other flag is
// dropped) and appends them as one pair.
void push_conflict_pair(ConflictList& conflicts, NodeChange source, NodeChange target);

// A copy of `side` seen through `repository` at `path`. Handles are shared,
// never deep-copied.
NodeChangeState retarget_state(const state::SharedChangeRepository& repository, const NodeChangeState& side,
                               const PathValue& path);

// In place: `change.from` becomes `onto`'s result at `onto`'s current path
// (in change.from's repository); `change.to` becomes `onto`'s result at
// `to_path` when `take_target_state`, else only moves to `to_path`; with
// `set_mode` its mode becomes `mode`. Action and flags stay.
void rebase_change_onto(NodeChange& change, const NodeChange& onto, const PathValue& to_path, bool take_target_state,
                        bool set_mode, std::uint16_t mode);

// `source` restated on top of `target`, or nothing when the target already
// holds its effect (same content hash and the mode agrees) and `force` is not
// set. The inputs are not modified.
std::optional<NodeChange> rebase_source_change(const NodeChange& source, const NodeChange& target, bool force);

enum class CombineOutcome : std::uint8_t {
  Keep = 0,      // apply `source`, possibly adjusted in place
  Drop = 1,      // leave `source` out
  Conflict = 2,  // the pair was appended to the conflict list
};

// For a source change meeting a target change at the same path: a target
// that deleted or replaced the file drops a mode-only source and conflicts
// with anything else; diverging content conflicts; otherwise `source` is
// adjusted to start from the target's result and kept.
CombineOutcome combine_with_target_change(NodeChange& source, const NodeChange& target, ConflictList& conflicts);

struct ChangeDecision {
  enum class Kind : std::uint8_t {
    Apply,      // apply `change` on the target side
    Conflict,   // the two changes conflict
    Unchanged,  // the target already holds what the source would produce
  };
  Kind kind = Kind::Unchanged;
  NodeChange change;  // Apply only
};

// The decision for two changes at the same path. Reads node records of the
// state tree only when neither side is a mode-only change and not both are
// deletions; a block that cannot be loaded is the error. The changes are
// taken by value: a suspended decision holds its own handles.
asio::awaitable<state::StateResult<ChangeDecision>> decide_changes_at_same_path(NodeChange source, NodeChange target,
                                                                                bool force);

// Whether the node the change concerns (its `to` node when that side has one,
// else its `from` node) is a directory in the state tree.
asio::awaitable<state::StateResult<bool>> change_node_is_directory(NodeChange change);

}  // namespace vossel::change
