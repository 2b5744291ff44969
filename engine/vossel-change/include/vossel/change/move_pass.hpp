#pragma once
// The move and letter-case pass of the three-way diff. The target pass pairs
// a source change with a target change only when both sit at the same
// current path; this pass settles what happens when a move on one side
// changed the path at which the other side's change lives:
//   - a node both sides moved (to one place: rebased; to two places, or to
//     one place in two letter cases: a conflict);
//   - a node the source moved while the target changed it at its old place;
//   - target changes below a directory the source moved in letter case only;
//   - a node the target moved while the source changed or deleted it at its
//     old place (the source change is relocated to the new place, or
//     conflicts);
//   - directories whose letter case the target changed (every source change
//     is respelled in the target's case).
// It rewrites source changes in place, drops those whose effect the target
// already has, appends conflicts (flags set to exactly Conflict) and pushes
// the paths where the two sides disagree about a node's kind (file,
// directory or link) into the replaced paths.
//
// Runs sequentially in the three-way diff's task; it suspends only while a
// decision reads node records, and fails only when such a read fails.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/change/compare.hpp"
#include "vossel/change/rebase_change.hpp"
#include "vossel/change/target_pass.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::change {

// A change of either side that turned a file into a directory or back: its
// current path and the kind it became.
using PathKindSwap = TargetSwap;
using PathKindSwapList = std::vector<PathKindSwap>;

// Appends `path` unless an entry with the same display text is present.
void push_path_unique(std::vector<PathValue>& paths, const PathValue& path);

// What the pass reads and rewrites; every list belongs to the three-way
// diff, which keeps them alive for the whole pass.
struct MovePassLists {
  ChangeList& changes;            // source changes to apply on the target
  ConflictList& conflicts;        // pairs the diff reports as conflicts
  ChangeList& target_only;        // target changes no source change met
  ChangeList& target_moves;       // target changes with a previous path
  ChangeList& target_case_moves;  // target case-only directory moves a source change met
  const PathKindSwapList& source_swaps;
  const PathKindSwapList& target_swaps;
  std::vector<PathValue>& replaced_paths;  // pushed unique
};

// Settles moves and letter case between the two sides. On return the
// consumed source changes have left `changes`, the target-only changes the
// pass matched have left `target_only`, and `target_moves` is sorted by
// previous path. A failed node read during a decision is the error; the
// lists are then left part way.
asio::awaitable<state::StateResult<void>> run_move_pass(MovePassLists lists, bool force);

}  // namespace vossel::change
