/*
 * Creates one shared task budget on first use and returns it thereafter.
 */
#include "vossel/diff/diff_budget.hpp"

namespace vossel::diff {

std::shared_ptr<state::SubtreeTaskBudget> diff_task_budget() {
  static const auto budget = state::SubtreeTaskBudget::create(kDiffTaskPermits);
  return budget;
}

}  // namespace vossel::diff
