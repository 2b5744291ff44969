/*
 * Drives the steps of a branch revision merge, the re-pathing of merge changes and two link
 * checks, with small callables injected in place of the core merge, the plan and the branch query.
 * The fixture builds a request on repository 1 and a core merge whose outcome is fixed by its
 * arguments. Each coroutine is run to its end by run_on_pool, so the counters and flags its
 * callables write can be read right after it.
 */
#include "vossel/link/revision_merge_steps.hpp"

#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::link::test {
namespace {

class RevisionMergeSteps : public LinkFixture {
 protected:
  // Shared by the request and by the helpers that store states, so a hash returned by stored_empty
  // can be opened by the merge under test.
  std::shared_ptr<const state::StoreAccess> access = access_of(1);
  RevisionMergeRequest request() {
    RevisionMergeRequest r;
    r.access = access;
    // Both branches are equal on purpose: the merge then hands the core same_branch = true, which
    // the first test checks.
    r.branch = BranchId{1};
    r.second_branch = BranchId{1};
    r.revision = state::Hash32{7};
    return r;
  }
  // Stores a state with the single file "f" and returns its hash, which serves as an endpoint that
  // can be opened.
  state::Hash32 stored_empty() {
    auto s = fresh();
    add_test_node(*s, *access, "f", 0, state::node_flags::File);
    return store_of(*s, *access);
  }
  // Builds a core merge that ignores the request and returns the given endpoints. `reported` and
  // `same` are kept as raw pointers, so what they point to must outlive the run. The captures live
  // in the closure and not in the coroutine frame, so the returned CoreMerge must also stay alive
  // until its coroutine has finished.
  CoreMerge core_with(bool conflicts, state::Hash32 base, state::Hash32 source, state::Hash32 target, int* reported,
                      bool* same = nullptr) {
    return [=, this](const RevisionMergeRequest&, bool same_branch) -> asio::awaitable<StateResult<CoreMergeOutcome>> {
      if (same) *same = same_branch;
      CoreMergeOutcome out;
      out.merged = fresh();
      // The conflict is set as a header flag on the merged state; the tests expect it back as
      // `conflicts` in the merge's result.
      if (conflicts) out.merged->update_header([](state::StateHeader& h) { h.flags |= kStateFlagConflicts; });
      out.diff_base = base;
      out.diff_source = source;
      out.diff_target = target;
      out.report_conflicts = [reported] { ++*reported; };
      co_return out;
    };
  }
};

TEST_F(RevisionMergeSteps, WithoutConflictsNoEndpointIsOpened) {
  int reported = 0;
  bool same = false;
  state::Hash32 absent{};
  // No state is stored under this hash, so opening any endpoint would fail; the success below
  // shows that none was opened.
  absent.fill(0x33);
  auto r = run_on_pool(start_branch_revision_merge(request(), core_with(false, absent, absent, absent, &reported, &same)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->conflicts);
  EXPECT_FALSE(r->base);
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(same);
}

TEST_F(RevisionMergeSteps, WithConflictsTheEndpointsOpenInOrderAndAFailureNamesTheSide) {
  const auto present = stored_empty();
  state::Hash32 absent{};
  absent.fill(0x33);
  int reported = 0;
  auto ok = run_on_pool(start_branch_revision_merge(request(), core_with(true, present, present, present, &reported)));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->conflicts);
  EXPECT_TRUE(ok->base && ok->source && ok->target);
  EXPECT_EQ(reported, 1);
  // Only the source is missing, so the context at the end of the error's trace must name the
  // source side, not the base or the target.
  auto failed = run_on_pool(start_branch_revision_merge(request(), core_with(true, present, absent, present, &reported)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().trace().locations.back().context, "deserializing diff source state");
}

TEST_F(RevisionMergeSteps, WithoutACommonRevisionNeitherPlanNorMergeStart) {
  int plans = 0, merges = 0;
  // The callables stand in call order: common revision, plan, merge. The first one fails, so both
  // counters must still be 0 at the end.
  auto r = run_on_pool(merge_branch_revision_for_sync(
      request(),
      []() -> asio::awaitable<StateResult<state::Hash32>> { co_return std::unexpected(state::internal_error("no common")); },
      [&]() -> asio::awaitable<StateResult<MergePlan>> {
        ++plans;
        co_return MergePlan{};
      },
      [&](const RevisionMergeRequest&, bool, const state::Hash32&, const MergePlan&)
          -> asio::awaitable<StateResult<CoreMergeOutcome>> {
        ++merges;
        co_return std::unexpected(state::internal_error("not reached"));
      }));
  ASSERT_FALSE(r);
  EXPECT_EQ(plans, 0);
  EXPECT_EQ(merges, 0);
  auto failed_plan = run_on_pool(run_diff3_merge_step_b(
      []() -> asio::awaitable<StateResult<MergePlan>> { co_return std::unexpected(state::internal_error("x")); }));
  ASSERT_FALSE(failed_plan);
  EXPECT_EQ(*failed_plan.error().trace().locations.back().context, "running diff3 for merge");
}

TEST_F(RevisionMergeSteps, ARecordWhoseNodeHasNoPathIsDroppedAndMovesKeepTheirOldPath) {
  auto s = fresh();
  const NodeId dir = add_test_node(*s, *access, "d", 0, state::node_flags::NoFlags);
  const NodeId file = add_test_node(*s, *access, "f.txt", dir, state::node_flags::File);
  const NodeId old = add_test_node(*s, *access, "old.txt", 0, state::node_flags::File);
  state::NodeChange move;
  move.action = state::change_action::Move;
  // Only node ids are filled in; both paths have to come from the state, by way of the parents:
  // `file` lies under `dir`, which gives "d/f.txt".
  move.to.mapping.node = file;
  move.from.mapping.node = old;
  auto repathed = run_on_pool(repath_merge_change(move, *s, *access));
  ASSERT_TRUE(repathed && *repathed);
  EXPECT_EQ(path::path_ref_as_str((*repathed)->to.mapping.path), "d/f.txt");
  EXPECT_EQ(path::path_ref_as_str((*repathed)->from.mapping.path), "old.txt");
  state::NodeChange gone;
  gone.to.mapping.node = 4000;  // past the state's nodes
  auto dropped = run_on_pool(repath_merge_change(gone, *s, *access));
  ASSERT_TRUE(dropped) << "a node outside the state failed instead of being dropped: " << dropped.error().display();
  // Two layers: the outer result succeeded, and the inner optional is empty, which means the
  // record was dropped.
  EXPECT_FALSE(*dropped);
  // The action keeps its default here, and a missing old node drops the record; the Move below
  // survives the same missing node.
  state::NodeChange old_side_gone;
  old_side_gone.from.mapping.node = 4000;
  auto dropped_old = run_on_pool(repath_merge_change(old_side_gone, *s, *access));
  ASSERT_TRUE(dropped_old) << dropped_old.error().display();
  EXPECT_FALSE(*dropped_old);
  state::NodeChange moved_from_elsewhere = move;
  moved_from_elsewhere.from.mapping.node = 4000;
  auto kept = run_on_pool(repath_merge_change(moved_from_elsewhere, *s, *access));
  ASSERT_TRUE(kept && *kept) << "a move whose old node is elsewhere lost its record";
  // The old path is left empty, while the record itself is kept.
  EXPECT_EQ(path::path_ref_as_str((*kept)->from.mapping.path), "");
}

TEST(LinkChecks, AutoFollowDisabledAnswersWithoutAskingAndDivergenceAssumedOnFailure) {
  int asked = 0;
  RemoteBranchQuery ok = [&]() -> asio::awaitable<StateResult<void>> {
    ++asked;
    co_return StateResult<void>{};
  };
  RemoteBranchQuery missing = [&]() -> asio::awaitable<StateResult<void>> {
    ++asked;
    co_return std::unexpected(state::StateErrorSet::make(error_set::BranchNotFound{}));
  };
  LinkListEntry disabled;
  disabled.flags = kAutoFollowDisabled;
  EXPECT_EQ(run_on_pool(check_link_remote_branch(disabled, ok)), LinkRemoteBranch::AutoFollowDisabled);
  // Must be checked before the next calls, which raise the counter.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(run_on_pool(check_link_remote_branch(LinkListEntry{}, ok)), LinkRemoteBranch::Present);
  EXPECT_EQ(run_on_pool(check_link_remote_branch(LinkListEntry{}, missing)), LinkRemoteBranch::MissingOrUnreachable);

  ThreeWayRun failing = []() -> asio::awaitable<StateResult<MergePlan>> { co_return std::unexpected(state::internal_error("x")); };
  ThreeWayRun unchanged = []() -> asio::awaitable<StateResult<MergePlan>> { co_return MergePlan{}; };
  ThreeWayRun changed = []() -> asio::awaitable<StateResult<MergePlan>> {
    MergePlan p;
    // One default-constructed conflict is enough to count as divergence; the empty plan above it
    // is not, and a failed run is taken as divergence.
    p.conflicts.emplace_back();
    co_return p;
  };
  EXPECT_TRUE(run_on_pool(link_has_content_divergence({}, failing)));
  EXPECT_FALSE(run_on_pool(link_has_content_divergence({}, unchanged)));
  EXPECT_TRUE(run_on_pool(link_has_content_divergence({}, changed)));
}

}  // namespace
}  // namespace vossel::link::test
