/*
 * Runs a verifier over the changes and conflict targets of a merge and gathers, per entry, a
 * local-edit decision and the flags the verifier left. verify_merge_changes picks the route: with
 * no link path it works on the caller's entries directly, otherwise on copies re-based below the
 * exposed path, whose results are mapped back by index. Both routes go through
 * verify_filesystem_for_changes, which finishes the pass over changes before it starts the one
 * over conflicts and shares one run object between them. Within a pass each entry gets its own
 * task, and an error is returned once the outstanding tasks have been collected.
 */
#include "vossel/merge_start/merge_verify.hpp"

#include <asio/this_coro.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::merge_start {

namespace {

using error_set::MergeError;
using realize::LocalEditDecision;

// What a task sends back. `index` ties the result to its list entry, so outcomes may be collected
// in a different order from the one they were spawned in.
struct CheckedChange {
  std::size_t index = 0;
  std::uint16_t flags = 0;
  LocalEditDecision decision = LocalEditDecision::LeaveLocal;
};
using CheckOutcome = merge::MergeResult<CheckedChange>;
using VerificationTasks = state::TaskGroup<CheckOutcome>;

// The task owns its copy; only the flags travel back.
asio::awaitable<CheckOutcome> verify_filesystem_for_change(ChangeVerifier verify,
                                                           std::shared_ptr<const ChangeVerificationRun> run,
                                                           state::NodeChange change, std::size_t index) {
  // The verifier takes the change by mutable reference, so any flags it sets land in this
  // coroutine's copy; `change.flags` has to be read after this await.
  auto decided = co_await verify(change, *run);
  if (!decided) co_return std::unexpected(std::move(decided).error().context("verifying filesystem for change"));
  co_return CheckedChange{index, change.flags, *decided};
}

// Returns the decisions in list order. A failed check does not stop the loop: the remaining
// entries are still spawned and collected, and those that succeed still write their flags through
// `list`, although the pass then returns the error.
asio::awaitable<merge::MergeResult<std::vector<std::optional<LocalEditDecision>>>> run_change_verification_pass(
    std::span<state::NodeChange* const> list, const ChangeVerifier& verify,
    std::shared_ptr<const ChangeVerificationRun> run) {
  // Sized up front so that `take` can store by index. An entry whose check failed keeps an empty
  // optional, but then the vector is not returned.
  std::vector<std::optional<LocalEditDecision>> decisions(list.size());
  std::optional<MergeError> first_error;
  // Called from this coroutine alone, never from a task, so `decisions`, `first_error` and the
  // list entries need no lock.
  const auto take = [&](VerificationTasks::Outcome outcome) {
    if (!outcome) {
      // The task itself gave no result, as opposed to a check that ran and returned an error. The
      // first error handed over by `tasks.next()` is kept, which need not be the one with the
      // lowest index.
      if (!first_error) first_error = MergeError::internal(outcome.fault.empty() ? "task ended without a result" : outcome.fault)
                                          .context("task failure");
      return;
    }
    if (!*outcome) {
      if (!first_error) first_error = std::move(*outcome).error();
      return;
    }
    // The outer star yields the check's result, the inner one the CheckedChange in it; both levels
    // were tested above.
    const CheckedChange& checked = **outcome;
    list[checked.index]->flags = checked.flags;
    decisions[checked.index] = checked.decision;
  };
  VerificationTasks tasks(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The parameters are taken by value, so `*list[i]` is copied here and a running task never
    // touches the entry that `take` later writes to.
    tasks.spawn(verify_filesystem_for_change(verify, run, *list[i], i));
    // At the limit one outcome is collected before the next spawn, which bounds the number of
    // change copies alive at once in a long list.
    if (tasks.outstanding() >= kMaxVerificationTasks) {
      auto done = co_await tasks.next();
      if (done) take(std::move(*done));
    }
  }
  while (auto done = co_await tasks.next()) take(std::move(*done));
  // Tested after the loop above has drained the group, so no task is left outstanding when the
  // pass returns.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return decisions;
}

// A node with neither the File nor the Link flag counts as a folder. The `from` side is read
// because a deletion's node is the one that existed before.
bool deletes_a_folder(std::span<state::NodeChange* const> list) {
  for (const state::NodeChange* change : list)
    if (change->action == state::change_action::Delete &&
        (change->from.flags & (state::node_flags::File | state::node_flags::Link)) == 0)
      return true;
  return false;
}

// A copy of `side` whose path is below `exposed`; none when it lies outside.
std::optional<state::PathValue> below_exposed(const state::PathValue& path, const std::string& exposed) {
  auto rest = path::vossel_path_strip_dir_prefix(path::path_ref_as_str(path), exposed);
  if (!rest) return std::nullopt;
  return state::PathValue::from_display(*rest);
}

// The path that decides whether a change belongs to the exposed folder. rebased_change relies on
// it being the destination of a move, and looks at `from` separately.
std::string_view verify_naming_path(const state::NodeChange& change) {
  return path::path_ref_as_str(change.content_side().mapping.path);
}

// The change re-expressed below the exposed path, when it lies there.
std::optional<state::NodeChange> rebased_change(const state::NodeChange& change, const std::string& exposed) {
  if (!path::vossel_path_strip_dir_prefix(verify_naming_path(change), exposed)) {
    // A move out of the folder removes its file from the working copy, so
    // that file is held as a deletion would be.
    if (change.action != state::change_action::Move) return std::nullopt;
    // With both ends outside the folder there is nothing to check. With `exposed` "lib", a move of
    // lib/a.txt to b.txt becomes a deletion of a.txt.
    auto from = below_exposed(change.from.mapping.path, exposed);
    if (!from) return std::nullopt;
    state::NodeChange gone = change;
    gone.action = state::change_action::Delete;
    gone.to = state::NodeChangeState{};
    gone.from.mapping.path = std::move(*from);
    return gone;
  }
  state::NodeChange copy = change;
  // A side outside the folder keeps its path. The test below reads `change`, not `copy`: once
  // lib/a.txt has become a.txt it no longer lies below lib, and a move within the folder would
  // look like one coming in.
  for (state::NodeChangeState* side : {&copy.from, &copy.to})
    if (auto moved = below_exposed(side->mapping.path, exposed)) side->mapping.path = std::move(*moved);
  // A move into the folder only brings its file into the working copy (it is
  // realized as an addition): its source is no path there to check.
  if (change.action == state::change_action::Move && !below_exposed(change.from.mapping.path, exposed)) {
    // With `exposed` "lib", a move of b.txt to lib/a.txt becomes an addition of a.txt; `from` is
    // reset apart from its path, which repeats the destination.
    copy.action = state::change_action::Add;
    copy.from = state::NodeChangeState{};
    copy.from.mapping.path = copy.to.mapping.path;
  }
  return copy;
}

}  // namespace

// The returned lambda is a coroutine that reads `context` from its closure, so the closure must
// still exist when the awaitable runs. verify_filesystem_for_change ensures this by holding its
// own copy of the verifier across the await.
ChangeVerifier local_edit_verifier(std::shared_ptr<const realize::LocalEditContext> context) {
  return [context](state::NodeChange& change,
                   const ChangeVerificationRun& run) -> asio::awaitable<merge::MergeResult<LocalEditDecision>> {
    // Copied per call because the shared context is const and used by several checks at once,
    // while the two fields set below belong to the run.
    realize::LocalEditContext with_moves = *context;
    with_moves.moves = run.moved;
    // A cherry-pick never carries a locally edited file away, even where
    // local edits are otherwise kept.
    with_moves.refuse_modified_move_sources = run.cherry_pick;
    auto decided = co_await realize::realize_change_preserving_local_edits(change, with_moves);
    if (!decided) co_return std::unexpected(MergeError(std::move(decided).error()));
    co_return *decided;
  };
}

// Returns null when neither list deletes a folder. Otherwise it indexes copies of the moves in
// `first`; `second` counts for the folder test but adds no moves. A move whose source is the root
// is left out.
std::shared_ptr<const state::IncomingMoveIndex> moved_node_index(std::span<state::NodeChange* const> first,
                                                                 std::span<state::NodeChange* const> second) {
  if (!deletes_a_folder(first) && !deletes_a_folder(second)) return nullptr;
  auto moves = std::make_shared<state::ChangeList>();
  for (const state::NodeChange* change : first)
    if (change->action == state::change_action::Move && !change->from.mapping.path.is_root()) moves->push_back(*change);
  return std::make_shared<const state::IncomingMoveIndex>(std::move(moves));
}

asio::awaitable<merge::MergeResult<VerificationDecisions>> verify_filesystem_for_changes(
    std::span<state::NodeChange* const> first, std::span<state::NodeChange* const> second,
    const ChangeVerifier& verify, merge::MergeKind kind) {
  // Both fields are filled before the first pass starts; the tasks then share the object as const.
  auto run = std::make_shared<ChangeVerificationRun>();
  run->moved = moved_node_index(first, second);
  run->cherry_pick = kind == merge::MergeKind::CherryPick;
  VerificationDecisions out;
  // The passes run one after the other, so an error here means that no conflict is checked.
  auto changes = co_await run_change_verification_pass(first, verify, run);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  out.changes = std::move(*changes);
  auto conflicts = co_await run_change_verification_pass(second, verify, run);
  if (!conflicts) co_return std::unexpected(std::move(conflicts).error());
  out.conflicts = std::move(*conflicts);
  VOSSEL_LOG(base::kLogInfo, "vossel_revision::branch::merge", "File system verification complete");
  co_return out;
}

// The results line up with `changes` and `conflicts` by index. An empty optional marks an entry
// that was not checked because it does not lie below the exposed path.
asio::awaitable<merge::MergeResult<VerificationDecisions>> verify_merge_changes(state::ChangeList& changes,
                                                                                change::ConflictList& conflicts,
                                                                                const VerificationPlace& place,
                                                                                const ChangeVerifier& verify,
                                                                                merge::MergeKind kind) {
  // The pointers refer to the caller's own entries, so new flags are written to them while the
  // passes run.
  if (place.link_path.empty()) {
    std::vector<state::NodeChange*> first;
    std::vector<state::NodeChange*> second;
    first.reserve(changes.size());
    second.reserve(conflicts.size());
    for (auto& change : changes) first.push_back(&change);
    for (auto& pair : conflicts) second.push_back(&pair.target);
    co_return co_await verify_filesystem_for_changes(first, second, verify, kind);
  }

  // Re-based copies, verified apart; the caller's flags change only after
  // the whole check succeeded.
  struct Rebased {
    // `at[k]` is the index in the caller's list of the change that `copies[k]` was made from.
    std::vector<std::size_t> at;
    std::vector<state::NodeChange> copies;
  };
  const auto rebase = [&](auto&& each, std::size_t count) {
    Rebased out;
    for (std::size_t i = 0; i < count; ++i) {
      auto copy = rebased_change(each(i), place.exposed_path);
      if (!copy) continue;
      out.at.push_back(i);
      out.copies.push_back(std::move(*copy));
    }
    return out;
  };
  Rebased first = rebase([&](std::size_t i) -> const state::NodeChange& { return changes[i]; }, changes.size());
  Rebased second = rebase([&](std::size_t i) -> const state::NodeChange& { return conflicts[i].target; }, conflicts.size());
  // Pointers are taken only now that both `copies` vectors are complete, since a later push_back
  // could reallocate and leave them dangling.
  std::vector<state::NodeChange*> first_refs;
  std::vector<state::NodeChange*> second_refs;
  for (auto& copy : first.copies) first_refs.push_back(&copy);
  for (auto& copy : second.copies) second_refs.push_back(&copy);
  auto checked = co_await verify_filesystem_for_changes(first_refs, second_refs, verify, kind);
  if (!checked) co_return std::unexpected(std::move(checked).error());

  VerificationDecisions out;
  // Resizing to the full counts gives skipped entries an empty decision.
  out.changes.resize(changes.size());
  out.conflicts.resize(conflicts.size());
  // If entries 0 and 2 of three changes lie in the folder, `at` is {0, 2}: `checked->changes[1]`
  // goes to `out.changes[2]`, and `out.changes[1]` stays empty.
  for (std::size_t k = 0; k < first.at.size(); ++k) {
    changes[first.at[k]].flags = first.copies[k].flags;
    out.changes[first.at[k]] = checked->changes[k];
  }
  for (std::size_t k = 0; k < second.at.size(); ++k) {
    conflicts[second.at[k]].target.flags = second.copies[k].flags;
    out.conflicts[second.at[k]] = checked->conflicts[k];
  }
  co_return out;
}

}  // namespace vossel::merge_start
