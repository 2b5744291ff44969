/*
 * Checks how a changed slice of one repository's state leads to work in the repositories around
 * it. The first tests call the decision function on bare folders and look at the flags it returns,
 * or at the enclosing scope that took them. The fixture tests then build a real project with
 * libs/mid and, inside it, libs/mid/deps/leaf, register both and run refreshes, registry updates
 * and the state hook on them. Callbacks collect what would be started or announced, so the tests
 * can compare order and counts without background threads.
 */
#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/nested_refresh.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::projects {
namespace {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures
using git_service::SliceKind;
using Strings = std::vector<std::string>;

// The decision depends on three inputs: whether the repository is the root (empty id), whether its
// folder has a .gitmodules, and which slices changed. An empty .gitmodules is enough for the
// "with" folder, so its presence counts here, not its content. The root has no parents, so a tree
// or sparse change in a root without submodules leaves nothing to do and gives nullopt.
TEST(Reconciliation, FlagsFollowTheChangedSlices) {
  TempDir dir;
  const fs::path with = dir.path() / "with", without = dir.path() / "without";
  fs::create_directories(without);
  write_file(with / ".gitmodules", "");
  struct Case {
    const char* name;
    std::string repo;
    fs::path workdir;
    std::vector<SliceKind> slices;
    std::optional<ReconcileFlags> want;
  } cases[] = {
      {"root tree with submodules", "", with, {SliceKind::Tree}, ReconcileFlags{true, true, false, false}},
      {"root changes with submodules", "", with, {SliceKind::Changes}, ReconcileFlags{true, false, false, false}},
      {"tree without submodules", "", without, {SliceKind::Tree}, std::nullopt},
      {"nested history", "libs", without, {SliceKind::History}, ReconcileFlags{false, false, true, false}},
      {"nested sparse", "libs", without, {SliceKind::Sparse}, ReconcileFlags{false, false, false, true}},
      {"root sparse", "", without, {SliceKind::Sparse}, std::nullopt},
  };
  // Presence is compared first, and the flags only when both sides hold a value. An unexpected
  // nullopt is then reported under the case name instead of being dereferenced.
  for (const auto& c : cases) {
    auto r = decide_reconciliation(c.repo, c.workdir, c.slices);
    EXPECT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r && c.want) {
      EXPECT_EQ(r->flags, *c.want) << c.name;
    }
  }
  // A nested repository whose own changes were just read starts out in the done set, so the pass
  // that follows counts it as already handled.
  const SliceKind changes[] = {SliceKind::Changes};
  EXPECT_EQ(decide_reconciliation("libs", without, changes)->done, std::set<std::string>{"libs"});
  {
    // While a BatchScope is alive the decision returns nothing and adds its flags to the scope,
    // where the caller can read them through collected().
    BatchScope scope;
    const SliceKind history[] = {SliceKind::History};
    EXPECT_FALSE(decide_reconciliation("libs", without, history));  // taken by the scope
    EXPECT_TRUE(scope.collected().update_parents);
  }
  // The scope unregisters itself when it is destroyed. If it stayed current, later decisions would
  // be swallowed by it.
  EXPECT_EQ(BatchScope::current(), nullptr);
}

// Inside a stacked write's scope nothing is started: every flag becomes a hint
// byte, and taking them starts the scope again from zero.
TEST(Reconciliation, AStackedScopeRecordsHintsInsteadOfActing) {
  TempDir dir;
  const fs::path with = dir.path() / "with", without = dir.path() / "without";
  fs::create_directories(without);
  write_file(with / ".gitmodules", "");
  const SliceKind tree[] = {SliceKind::Tree}, history[] = {SliceKind::History}, sparse[] = {SliceKind::Sparse};
  {
    StackedHintScope hints;
    EXPECT_FALSE(decide_reconciliation("", with, tree));
    // The same input as the "root tree with submodules" case above: its flags true, true, false,
    // false arrive as the bytes 1, 1, 0, 0.
    EXPECT_EQ(hints.take(), (StackRefreshHints{1, 1, 0, 0}));
    EXPECT_FALSE(decide_reconciliation("libs", without, history));
    // Two decisions before one take add up: history sets the third byte, sparse the fourth, and
    // the take returns 0, 0, 1, 1.
    EXPECT_FALSE(decide_reconciliation("libs", without, sparse));
    EXPECT_EQ(hints.take(), (StackRefreshHints{0, 0, 1, 1}));
    EXPECT_EQ(hints.take(), (StackRefreshHints{}));
    {
      // A batch scope inside still takes what lies below and the parents.
      BatchScope batch;
      EXPECT_FALSE(decide_reconciliation("libs", without, history));
      EXPECT_TRUE(batch.collected().update_parents);
      // The inner batch scope has already taken the parents flag, so the outer hints stay at zero
      // and the work is not requested twice.
      EXPECT_EQ(hints.take(), (StackRefreshHints{}));
    }
  }
  EXPECT_EQ(StackedHintScope::current(), nullptr);
  EXPECT_TRUE(decide_reconciliation("libs", without, history));  // outside: acts at once
}

TEST(TreeJob, OneJobAtATime) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  // Tasks are queued here and not run, which keeps the first job pending while the next two calls
  // are made.
  std::vector<std::function<void()>> spawned;
  auto spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); };
  int runs = 0;
  // The first call claims the pending flag and spawns. The second finds the flag set and is
  // refused. The third brings a fresh flag but passes true as its second argument, which is enough
  // to refuse it. One task is therefore queued after three calls.
  EXPECT_TRUE(schedule_tree_job(pending, false, spawn, [&] { ++runs; }));
  EXPECT_FALSE(schedule_tree_job(pending, false, spawn, [&] { ++runs; }));
  EXPECT_FALSE(schedule_tree_job(std::make_shared<std::atomic<bool>>(false), true, spawn, [&] { ++runs; }));
  ASSERT_EQ(spawned.size(), 1u);
  spawned[0]();
  EXPECT_EQ(runs, 1);
  // Running the task clears the flag again. Without that no later tree job could be scheduled for
  // this repository.
  EXPECT_FALSE(pending->load());
}

// Members are built in the order they are declared: the project needs the temporary folder, and
// the root service needs the project's work folder. Keep that order when adding members.
struct NestedRefreshTest : ::testing::Test {
  TempDir tmp;
  git::test::NestedProject project = git::test::make_nested_project(tmp.path());
  git_service::GitRepoService root{project.work, git::test::new_handles()};
  NestedRepoRegistry registry;
  // Both callbacks are null: the registry then opens the services by itself and reports no
  // changes.
  void SetUp() override { registry.rebuild(root, nullptr, nullptr); }
};

TEST_F(NestedRefreshTest, RefreshesBelowAndSelected) {
  refresh_repos_below(registry, "");  // all seven slices of both nested repositories
  EXPECT_TRUE(registry.get("libs/mid")->service->state().branches.is_loaded());
  EXPECT_TRUE(registry.get("libs/mid/deps/leaf")->service->state().branches.is_loaded());
  EXPECT_EQ(refresh_selected_repos(registry, {"libs/mid"}, false), Strings{"libs/mid"});
  // With true as the last argument the repositories inside the chosen one are refreshed as well,
  // and the outer one is listed before the inner one.
  EXPECT_EQ(refresh_selected_repos(registry, {"libs/mid"}, true), (Strings{"libs/mid", "libs/mid/deps/leaf"}));
  // Everything registered lies inside the root.
  EXPECT_EQ(refresh_selected_repos(registry, {""}, true), (Strings{"libs/mid", "libs/mid/deps/leaf"}));
  // The root is not an entry of the registry, so choosing it without what lies inside it refreshes
  // nothing.
  EXPECT_EQ(refresh_selected_repos(registry, {""}, false), Strings{});
}

// The commands that refresh chosen repositories act on their own afterwards
// through the hooks: a changed working copy still asks for its parents.
TEST_F(NestedRefreshTest, SelectedRefreshesLeaveTheHooksRequestsToThem) {
  auto repo = registry.get("libs/mid");
  // The changes are loaded before the hook is installed, so whatever lands in `started` comes from
  // the refresh below and not from this first load.
  ASSERT_TRUE(get_or_load_changes_state(*repo->service));
  std::vector<Reconciliation> started;
  NestedStateHook hook;
  hook.repo_id = repo->id;
  hook.workdir = repo->workdir;
  hook.tree_job_pending = repo->tree_job_pending;
  hook.reconcile = [&](Reconciliation r) { started.push_back(std::move(r)); };
  install_nested_state_hook(repo->service, hook);
  write_file(repo->workdir / "new.txt", "new\n");
  EXPECT_EQ(refresh_selected_repos(registry, {"libs/mid"}, false), Strings{"libs/mid"});
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(started.back().flags.update_parents);
}

TEST_F(NestedRefreshTest, ANestedCommitRenewsItsParentsEntry) {
  ASSERT_TRUE(get_or_load_changes_state(root));
  auto& mid = *registry.get("libs/mid")->service;
  ASSERT_TRUE(get_or_load_changes_state(mid));
  // The parent's file tree shows the leaf as a Submodule node with its HEAD.
  const SliceKind tree_slice[] = {SliceKind::Tree};
  ASSERT_TRUE(git_service::reload_state_after_head_change(mid, tree_slice));
  bool leaf_is_a_submodule_node = false;
  // Returns the leaf's HEAD as recorded in mid's tree, and as a side effect sets
  // leaf_is_a_submodule_node. It has to run once before that variable is asserted.
  auto leaf_head_in_tree = [&] {
    std::optional<std::string> head;
    mid.state().tree.with_value([&](const git_service::ArenaTree& tree) {
      const auto* node = git_service::arena_tree_lookup_path(tree, "deps/leaf");
      leaf_is_a_submodule_node = node && node->kind == git::TreeNodeKind::Submodule;
      if (node && node->submodule) head = node->submodule->head;
    });
    return head;
  };
  const auto head_before = leaf_head_in_tree();
  ASSERT_TRUE(leaf_is_a_submodule_node);
  write_file(project.leaf() / "leaf.txt", "moved on\n");
  commit_all(project.leaf(), "leaf moves");
  // Detached, the HEAD file names the commit, which the node's record then holds.
  git_line(project.leaf(), {"checkout", "-q", "--detach"});
  // Read after the leaf has moved but before the registry update, so a higher version afterwards
  // shows that the update itself replaced the tree.
  const auto tree_version = mid.state().tree.version();
  Strings trees;
  std::set<std::string> done;
  update_repo_registry(registry, root, {"libs/mid/deps/leaf"}, done,
                       [&](const std::string& parent) { trees.push_back(parent); });
  // The direct parent is announced first, and it also enters `done`, which keeps one pass from
  // handling it a second time.
  ASSERT_FALSE(trees.empty());
  EXPECT_EQ(trees.front(), "libs/mid");
  EXPECT_TRUE(done.contains("libs/mid"));
  EXPECT_EQ(leaf_head_in_tree(), git_line(project.leaf(), {"rev-parse", "HEAD"}));
  // Guards against a comparison that would hold without any renewal: the recorded HEAD must also
  // differ from the one before the commit.
  EXPECT_NE(leaf_head_in_tree(), head_before);
  EXPECT_GT(mid.state().tree.version(), tree_version);
}

// A parent whose changes were already read in this pass, and a sparse-only
// change of the nested repository, renew only the submodule's tree node: the
// parent's changes are not read again.
TEST_F(NestedRefreshTest, WithoutChangesFirstOnlyTheTreeNodeIsRenewed) {
  ASSERT_TRUE(get_or_load_changes_state(root));
  auto& mid = *registry.get("libs/mid")->service;
  ASSERT_TRUE(get_or_load_changes_state(mid));
  const SliceKind tree_slice[] = {SliceKind::Tree};
  ASSERT_TRUE(git_service::reload_state_after_head_change(mid, tree_slice));
  std::vector<SliceKind> notified;
  mid.state().set_listener([&](std::span<const SliceKind> slices) {
    notified.insert(notified.end(), slices.begin(), slices.end());
  });
  const std::string leaf = "libs/mid/deps/leaf";
  struct Case {
    const char* name;
    std::function<void(const std::function<void(const std::string&)>&)> run;
  } cases[] = {
      {"sparse-only reconciliation",
       [&](const auto& tree_changed) {
         // No flag asks for a registry rebuild, so the rebuild callback can be null.
         run_reconciliation(registry, root, Reconciliation{leaf, ReconcileFlags{false, false, false, true}, {}},
                            nullptr, tree_changed);
       }},
      {"parent already done",
       [&](const auto& tree_changed) {
         // Naming libs/mid as done makes the update skip reading its changes, while its tree node
         // for the leaf is still renewed and announced.
         std::set<std::string> done{"libs/mid"};
         update_repo_registry(registry, root, {leaf}, done, tree_changed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the text so that the file differs in each round; with equal content
    // the second commit would have nothing to record.
    write_file(project.leaf() / "leaf.txt", std::string("moved on for ") + c.name + "\n");
    commit_all(project.leaf(), "leaf moves");
    git_line(project.leaf(), {"checkout", "-q", "--detach"});
    // Cleared after the commit and right before the run, so the count below covers this case
    // alone.
    notified.clear();
    Strings trees;
    c.run([&](const std::string& parent) { trees.push_back(parent); });
    EXPECT_EQ(trees, Strings{"libs/mid"});
    EXPECT_EQ(std::count(notified.begin(), notified.end(), SliceKind::Changes), 0);
  }
}

TEST_F(NestedRefreshTest, TheHookPublishesDecidesAndSchedulesTheTreeJob) {
  auto repo = registry.get("libs/mid");
  Strings published;
  std::vector<Reconciliation> started;
  std::vector<std::function<void()>> spawned;
  int tree_jobs = 0;
  NestedStateHook hook;
  hook.repo_id = repo->id;
  hook.workdir = repo->workdir;
  hook.tree_job_pending = repo->tree_job_pending;
  hook.publish = [&](SliceKind s) { published.emplace_back(git_service::slice_event_name(s)); };
  hook.reconcile = [&](Reconciliation r) { started.push_back(std::move(r)); };
  hook.spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); };
  hook.tree_job = [&](git_service::GitRepoService&) { ++tree_jobs; };
  install_nested_state_hook(repo->service, hook);
  const SliceKind slices[] = {SliceKind::Changes, SliceKind::Tree};
  repo->service->state().notify_listener(slices);
  // The queued task has not run yet, so this second round is published and reconciled again but
  // finds the tree job still pending.
  repo->service->state().notify_listener(slices);
  EXPECT_EQ(published, (Strings{"vcs://state/changes", "vcs://state/tree", "vcs://state/changes", "vcs://state/tree"}));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].flags.rebuild_registry);  // libs/mid has a .gitmodules
  EXPECT_TRUE(started[0].flags.update_parents);
  ASSERT_EQ(spawned.size(), 1u);  // two tree changes, one job
  spawned[0]();
  EXPECT_EQ(tree_jobs, 1);

  int rebuilds = 0;
  Strings trees;
  // The decision recorded by the hook is carried out here by hand. Its rebuild flag leads to
  // exactly one call of the rebuild callback.
  run_reconciliation(registry, root, started[0], [&] { ++rebuilds; },
                     [&](const std::string& parent) { trees.push_back(parent); });
  EXPECT_EQ(rebuilds, 1);
}

}  // namespace
}  // namespace tw2::projects
