#pragma once
// The process-wide budget of subtree tasks that diffs and working-tree scans
// share: 1000 permits, made on first use. A producer only ever tries for a
// permit; without one it does the work in the task that found it, so no
// producer waits for the budget and a run never deadlocks on it.

#include <cstddef>
#include <memory>

#include "vossel/state/subtree_expansion.hpp"

namespace vossel::diff {

inline constexpr std::size_t kDiffTaskPermits = 1000;

std::shared_ptr<state::SubtreeTaskBudget> diff_task_budget();

}  // namespace vossel::diff
