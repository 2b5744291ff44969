// Interim target pass until the full pass lands: pairs target changes with
// source changes at the same path through the shared decision.

#include "three_way_target.hpp"

#include <algorithm>

#include "vossel/change/path_order.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change {

// Every test here must pass: the identity part of the address differs, the hash part matches and
// the lowest mode bit is the same. Deletes never qualify.
bool is_reference_only_change(const NodeChange& change) {
  if (change.action == state::change_action::Delete) return false;
  // A change with a previous path can still qualify under Keep; with another action the move
  // itself has to be reported.
  if (state::change_previous_path(change) && change.action != state::change_action::Keep) return false;
  if (identity_parts_equal(change.from.address, change.to.address)) return false;
  if (std::all_of(change.from.address.begin(), change.from.address.begin() + 32, [](auto b) { return b == 0; }))
    return false;
  if (!hash_parts_equal(change.from.address, change.to.address)) return false;
  // Bits above the lowest are ignored: 0644 to 0654 still qualifies, 0644 to 0645 does not.
  return (change.from.mode & 1) == (change.to.mode & 1);
}

namespace three_way {

asio::awaitable<state::StateResult<void>> target_pass(Run& run, state::StateDiffStream& stream) {
  run.handled.assign(run.source_changes.size(), false);
  while (auto item = co_await state::recv_state_diff_item(stream)) {
    NodeChange t = std::move(*item);
    // Dropped before the lookup, so a source change at the same path stays unhandled.
    if (is_reference_only_change(t)) continue;
    const auto text = change_current_display(t);
    // Relies on source_changes being sorted by current path. The search gives the first entry not
    // below text, which may be a different path, hence the equality test next.
    auto at = std::lower_bound(run.source_changes.begin(), run.source_changes.end(), text,
                               [](const NodeChange& c, std::string_view v) { return change_current_display(c) < v; });
    if (at == run.source_changes.end() || change_current_display(*at) != text) {
      (state::change_previous_path(t) ? run.target_moves : run.target_only).push_back(std::move(t));
      continue;
    }
    // Marked before the decision, so a decision that adds to neither list still counts as handled.
    run.handled[static_cast<std::size_t>(at - run.source_changes.begin())] = true;
    auto decision = co_await decide_changes_at_same_path(*at, t, run.force);
    if (!decision) co_return std::unexpected(std::move(decision).error());
    if (decision->kind == ChangeDecision::Kind::Apply) run.changes.push_back(std::move(decision->change));
    if (decision->kind == ChangeDecision::Kind::Conflict) push_conflict_pair(run.conflicts, *at, t);
  }
  // The end of the stream does not prove success; the producer's own result comes from the join.
  co_return co_await state::join_state_diff_task(stream.task);
}

}  // namespace three_way
}  // namespace vossel::change
