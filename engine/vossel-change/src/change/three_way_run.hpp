#pragma once
// The working lists of one three-way diff, shared by the files that carry
// out its steps. Owned by the diff's own task; nothing here is locked.

#include <string>
#include <vector>

#include "vossel/change/move_pass.hpp"
#include "vossel/change/resolved_conflicts.hpp"
#include "vossel/change/three_way_diff.hpp"

namespace vossel::change::three_way {

struct Run {
  state::SharedChangeRepository repository;
  state::SharedState base, source, target;
  BranchId source_branch{}, target_branch{};
  bool force = false;

  ChangeList source_changes;  // sorted by current path
  std::vector<PathValue> source_link_paths;
  PathKindSwapList source_swaps;  // sorted by path and kind, no duplicates

  // Filled by the target pass.
  MarkVector handled;  // one per source change
  ChangeList changes;
  ConflictList conflicts;
  ChangeList target_only;
  ChangeList target_moves;
  ChangeList target_case_moves;
  PathKindSwapList target_swaps;
  std::vector<PathValue> target_link_paths;
  std::vector<PathValue> replaced_paths;

  ConflictList remaining_conflicts;
};

std::string_view display(const PathValue& path);

// `q` is `p` or lies below it, by display text.
bool path_at_or_below(const PathValue& p, const PathValue& q);

// Settles every conflict pair through the branches' history (appending a
// change for each conflict the source side already has, and the pair to the
// remaining conflicts for each that stays), `limit` walks at a time.
asio::awaitable<state::StateResult<void>> settle_conflicts_through_history(Run& run, std::size_t limit);

// Turns every replaced path into one conflict of the three states' nodes
// there, dropping the changes and conflicts at or below it.
asio::awaitable<void> conflict_replaced_paths(Run& run);

}  // namespace vossel::change::three_way
