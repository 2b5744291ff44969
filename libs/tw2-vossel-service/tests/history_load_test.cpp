/*
 * Checks the load that walks the working copy's history, finds the parent branch, walks that too
 * and fills the history, lane and pull slots of the state. A fake provider logs each walk with its
 * length, and a listener on the state keeps the bytes of the latest signal, so tests see both what
 * was stored and what was announced. The walk comes first, and if it fails nothing may be stored
 * or signalled. Timeline pages read the stored history where it reaches far enough and walk again
 * otherwise. The table tests then pin down how the parent is chosen and how its pending revisions
 * are counted.
 */
#include "tw2/vossel_service/history_load.hpp"

#include <array>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

// The zero parent means none, so revisions built here are linked by their place in the walk and by
// the merge parent, not by parent ids.
VosselRevisionEntry rev(std::string id, std::string branch, bool local, bool remote,
                        std::optional<std::string> merge_parent = std::nullopt) {
  VosselRevisionEntry e;
  e.id = std::move(id);
  e.branch = std::move(branch);
  e.parent = std::string(64, '0');
  e.local = local;
  e.remote = remote;
  e.merge_parent = std::move(merge_parent);
  e.time = 100;
  return e;
}

class FakeHistoryProvider : public HistoryProvider {
 public:
  std::map<std::string, std::vector<VosselRevisionEntry>> walks;  // by branch name; "" for the working copy's
  std::expected<std::vector<VosselBranchSummary>, vcs::VcsError> branches = std::vector<VosselBranchSummary>{};
  // Logged at the start of a walk, before a hold or a failure, so failed walks count too.
  std::vector<std::pair<std::string, std::uint32_t>> walked;
  bool fail_current = false;
  bool hold = false;
  std::vector<std::shared_ptr<asio::steady_timer>> gates;

  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> walk_of(
      std::optional<std::string> branch, std::uint32_t length) {
    const std::string key = branch.value_or("");
    walked.emplace_back(key, length);
    // Copied before the wait below. A held walk keeps the answer it had when it started, even if
    // the test changes walks in the meantime.
    std::vector<VosselRevisionEntry> answer = walks[key];
    if (hold) {
      // A timer set to the latest possible time does not fire by itself, so the walk waits until
      // the test cancels it. The cancel arrives as an error code in ec instead of an exception,
      // and the walk goes on normally.
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      gates.push_back(gate);
      std::error_code ec;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Just the working copy's walk, with the empty key, can fail. A walk of a named branch
    // succeeds even while the flag is set.
    if (fail_current && key.empty()) co_return std::unexpected(vcs::VcsError::internal("history walk failed"));
    co_return answer;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string> branch, std::map<std::string, std::string>, std::uint32_t length) override {
    auto r = co_await walk_of(std::move(branch), length);
    co_return r;
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return branches;
  }
};

class HistoryLoad : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeHistoryProvider provider;
  std::vector<std::uint8_t> published;

  void SetUp() override {
    // assign replaces the earlier bytes, so published holds the last signal. Empty means none came
    // since the start or the last clear.
    service.state().set_change_listener([this](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
  }
  // Uses a new io_context each time, while the service, its state and the provider live on. A
  // second call therefore sees what the first one stored.
  std::expected<void, vcs::VcsError> load() {
    asio::io_context io;
    auto f = asio::co_spawn(io, load_history(service, provider), asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(HistoryLoad, WithoutAParentBranchNoLanesButHistoryAndPullCounts) {
  // c3 is on the remote alone and c2 is local alone, which makes one to pull and one to push; c1
  // is on both and counts for neither. The remote head is c3, the first entry with the remote
  // flag.
  provider.walks[""] = {rev("c3", "F", false, true), rev("c2", "F", true, false), rev("c1", "F", true, true)};
  ASSERT_TRUE(load().has_value());
  const auto history = *service.state().history.read();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[0].is_remote_only);
  EXPECT_TRUE(history[1].is_local_only);
  EXPECT_TRUE(history[0].commit.parents.empty());
  EXPECT_EQ(history[0].commit.branch, "F");
  const auto pull = *service.state().pull_state.read();
  EXPECT_EQ(pull.commits_to_pull, 1u);
  EXPECT_EQ(pull.commits_to_push, 1u);
  // The slot is loaded but holds no value. That says the lanes were worked out and there are none,
  // which differs from a slot not loaded yet.
  ASSERT_TRUE(service.state().lane_sets.is_loaded());
  EXPECT_EQ(lane_sets(service.state()), std::nullopt);
  EXPECT_EQ(service.state().remote_head_for("F"), "c3");
  EXPECT_EQ(published, (std::vector<std::uint8_t>{0, 5}));
}

TEST_F(HistoryLoad, LaneSetsAgainstTheParentAndItsCachedWalk) {
  git::BranchInfo feature, main_branch;
  feature.name = "feature";
  feature.id = "F";
  feature.is_current = true;
  main_branch.name = "main";
  main_branch.id = "M";
  main_branch.head = "m3";
  // The provider's branch list is left empty here, so the parent can be found just through the
  // branches already in the state.
  service.state().branches.update_if_changed({feature, main_branch});
  // f1 merged m2, so everything on main up to m2 counts as taken in. Above it is m3, which gives
  // the pending count of 1.
  provider.walks[""] = {rev("f2", "F", true, true), rev("f1", "F", true, true, "m2"), rev("m1", "M", true, true)};
  provider.walks["main"] = {rev("m3", "M", true, true), rev("m2", "M", true, true), rev("m1", "M", true, true)};
  ASSERT_TRUE(load().has_value());
  const auto lanes = lane_sets(service.state());
  ASSERT_TRUE(lanes.has_value());
  EXPECT_EQ(lanes->branch_id, "F");
  EXPECT_EQ(lanes->parent_id, "M");
  EXPECT_EQ(lanes->parent_ref, "main");
  EXPECT_EQ(lanes->pending_count, 1u);  // m3: newer than the merged m2 and not in the branch
  EXPECT_FALSE(lanes->truncated);
  EXPECT_FALSE(lanes->behind_only);
  EXPECT_EQ(lanes->branch_names, (std::map<std::string, std::string>{{"F", "feature"}, {"M", "main"}}));
  // One walk for the working copy and one for main. The second load repeats the first of them and
  // takes main's from the cache, which makes three.
  ASSERT_EQ(provider.walked.size(), 2u);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(provider.walked.size(), 3u) << "the parent's walk came from the cache";
}

TEST_F(HistoryLoad, ABranchThatNeverReachesItsParentIsTruncated) {
  // The state has no branches this time, so they come from the provider.
  provider.branches = std::vector<VosselBranchSummary>{{"F", "feature", "f1", true}, {"M", "master", "m1", false}};
  // The walk holds no revision made on the parent, so where the branch left it is unknown. The
  // lanes are marked truncated and the pending count stays 0, although m1 is missing from the
  // branch.
  provider.walks[""] = {rev("f1", "F", true, true)};
  provider.walks["master"] = {rev("m1", "M", true, true)};
  ASSERT_TRUE(load().has_value());
  const auto lanes = lane_sets(service.state());
  ASSERT_TRUE(lanes.has_value());
  EXPECT_TRUE(lanes->truncated);
  EXPECT_EQ(lanes->pending_count, 0u);
}

TEST_F(HistoryLoad, AFailedWalkStoresNothing) {
  provider.fail_current = true;
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(service.state().history.is_loaded());
  EXPECT_TRUE(published.empty());
}

TEST_F(HistoryLoad, OverlappingLoadsLeaveTheNewerResult) {
  provider.hold = true;
  asio::io_context io;
  provider.walks[""] = {rev("old", "F", true, true)};
  asio::co_spawn(io, load_history(service, provider), asio::detached);
  // poll runs what is ready and returns, so the first load is now waiting at its gate with the
  // "old" answer already copied. run() would block here.
  io.poll();
  provider.walks[""] = {rev("new", "F", true, true), rev("old", "F", true, true)};
  asio::co_spawn(io, load_history(service, provider), asio::detached);
  io.poll();
  ASSERT_EQ(provider.gates.size(), 2u);
  // The newer load is let through first and the older one finishes last. Its late result must be
  // dropped, or the history would go back to the single "old" revision.
  provider.gates[1]->cancel();
  io.poll();
  provider.gates[0]->cancel();
  io.poll();
  ASSERT_TRUE(service.state().history.is_loaded());
  EXPECT_EQ(service.state().history.read()->front().commit.id, "new");
  provider.gates.clear();  // the timers go before the context they belong to
}

TEST_F(HistoryLoad, TimelinePagesComeFromTheSlotOrAWalk) {
  provider.walks[""] = {rev("c4", "F", true, true), rev("c3", "F", true, true), rev("c2", "F", true, true),
                        rev("c1", "F", true, true)};
  ASSERT_TRUE(load().has_value());
  const std::size_t walks = provider.walked.size();
  auto run = [&](std::uint32_t offset, std::uint32_t limit) {
    asio::io_context io;
    auto f = asio::co_spawn(io, timeline_commits_page(service, provider, offset, limit), asio::use_future);
    io.run();
    return f.get();
  };
  // Two revisions from offset 0 are within the four stored ones, so the walk count does not move.
  auto first = run(0, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(provider.walked.size(), walks);
  // Offset 2 plus limit 5 reaches beyond the four stored revisions, so the page walks 7 and skips
  // the first two, leaving c2 and c1.
  auto later = run(2, 5);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 2u);
  EXPECT_EQ(later->front().commit.id, "c2");
  EXPECT_EQ(provider.walked.back().second, 7u);
  // In 32 bits, 2 plus UINT32_MAX would wrap around to 1 and the page would be empty. The walk
  // length has to stop at UINT32_MAX instead.
  auto unbounded = run(2, UINT32_MAX);
  ASSERT_TRUE(unbounded.has_value());
  ASSERT_EQ(unbounded->size(), 2u);
  EXPECT_EQ(unbounded->front().commit.id, "c2");
  EXPECT_EQ(provider.walked.back().second, UINT32_MAX);
}

// Before the first history load every page walks: the viewed branch, offset
// plus limit revisions. It records the remote head but stores no history; a
// failed walk is returned and changes nothing.
TEST_F(HistoryLoad, APageBeforeTheFirstLoadWalksTheViewedBranch) {
  auto run = [&](std::uint32_t offset, std::uint32_t limit) {
    asio::io_context io;
    auto f = asio::co_spawn(io, timeline_commits_page(service, provider, offset, limit), asio::use_future);
    io.run();
    return f.get();
  };
  provider.fail_current = true;
  EXPECT_FALSE(run(0, 3).has_value());
  EXPECT_TRUE(service.state().read_remote_heads().empty());
  // From here the viewed branch is "feature", so the walk uses that key. The failure flag is still
  // set but affects just the empty key, which the first page used.
  service.state().checkout_position.update_if_changed(CheckoutPosition{"feature", "v2"});
  // v3 is the newest but is not on the remote, so the remote head must be v2.
  provider.walks["feature"] = {rev("v3", "F", true, false), rev("v2", "F", true, true), rev("v1", "F", true, true)};
  auto first = run(0, 3);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ(provider.walked.back(), (std::pair<std::string, std::uint32_t>{"feature", 3}));
  EXPECT_EQ(service.state().remote_head_for("F"), "v2");
  EXPECT_FALSE(service.state().history.is_loaded());
  // 40 plus 20 makes a walk of 60, which still returns three revisions. An offset past them is an
  // empty page, not an error.
  auto past_the_end = run(40, 20);
  ASSERT_TRUE(past_the_end.has_value());
  EXPECT_TRUE(past_the_end->empty());
  EXPECT_EQ(provider.walked.back().second, 60u);
}

TEST(HistoryLoadParent, TheConfiguredBranchElseMainElseMaster) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::vector<VosselBranchSummary> branches;
    std::optional<std::string> parent_ref;  // none: no lanes
  };
  // A configured name replaces the search for main and master and does not fall back to it:
  // "trunk" is missing, so there are no lanes although main exists. Main is preferred wherever it
  // stands in the list. With no current branch, or with the current branch as its own parent,
  // there are no lanes either.
  const std::vector<Case> cases = {
      {"main", std::nullopt, {{"F", "feature", "f1", true}, {"M", "main", "m1", false}}, "main"},
      {"master without main", std::nullopt, {{"F", "feature", "f1", true}, {"S", "master", "s1", false}}, "master"},
      {"main before master", std::nullopt,
       {{"F", "feature", "f1", true}, {"S", "master", "s1", false}, {"M", "main", "m1", false}}, "main"},
      {"the current branch is main", std::nullopt, {{"M", "main", "m1", true}, {"F", "feature", "f1", false}},
       std::nullopt},
      {"a configured branch", "dev",
       {{"F", "feature", "f1", true}, {"M", "main", "m1", false}, {"D", "dev", "d1", false}}, "dev"},
      {"a configured branch that does not exist", "trunk",
       {{"F", "feature", "f1", true}, {"M", "main", "m1", false}}, std::nullopt},
      {"no current branch", std::nullopt, {{"F", "feature", "f1", false}, {"M", "main", "m1", false}},
       std::nullopt},
  };
  // Each case has its own directory, state and provider, so settings and cached walks cannot carry
  // over to the next.
  for (const Case& c : cases) {
    tw2::testing::TempDir dir;
    if (c.setting) {
      // The setting is written before the load that reads it. The stream is a temporary, so the
      // file is closed and complete at the end of the statement.
      std::filesystem::create_directories(dir.path() / ".tw");
      std::ofstream(dir.path() / ".tw" / "project.ini") << "[git]\ndefault_branch = " << *c.setting << "\n";
    }
    VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
    FakeHistoryProvider provider;
    provider.branches = c.branches;
    // The parent's walk is not set up and comes back empty. The parent is still named in the
    // lanes, which is what this test looks at.
    provider.walks[""] = {rev("f1", "F", true, true)};
    asio::io_context io;
    auto f = asio::co_spawn(io, load_history(service, provider), asio::use_future);
    io.run();
    ASSERT_TRUE(f.get().has_value()) << c.name;
    const auto lanes = lane_sets(service.state());
    EXPECT_EQ(lanes ? lanes->parent_ref : std::nullopt, c.parent_ref) << c.name;
    // Having no parent is no failure: the history is stored in each of these cases.
    EXPECT_TRUE(service.state().history.is_loaded()) << c.name;
  }
}

TEST(HistoryLoadLanes, PendingTruncatedAndBehind) {
  struct Case {
    const char* name;
    std::vector<VosselRevisionEntry> branch;
    std::vector<VosselRevisionEntry> parent;
    std::uint32_t pending;
    bool truncated;
    bool behind_only;
  };
  const std::vector<VosselRevisionEntry> parent = {rev("m3", "M", true, true), rev("m2", "M", true, true),
                                                   rev("m1", "M", true, true)};
  // Without a revision of branch M in the walk the result is truncated and nothing is pending. A
  // walk of m1 alone has no revisions of its own: m3 and m2 are pending and the branch is only
  // behind. Where f2 merged m2 but the older f1 merged m3, the newest merged parent revision, m3,
  // decides, so 0 are pending. With no merge, m3 is the one the branch lacks.
  const std::vector<Case> cases = {
      {"an empty walk", {}, parent, 0, true, false},
      {"nothing made on the parent", {rev("f2", "F", true, true), rev("f1", "F", true, true, "m3")}, parent, 0,
       true, false},
      {"made from the parent, no own revisions", {rev("m1", "M", true, true)}, parent, 2, false, true},
      {"merged the parent's newest", {rev("f1", "F", true, true, "m3"), rev("m1", "M", true, true)}, parent, 0,
       false, false},
      {"the newest merge counts, wherever it is",
       {rev("f2", "F", true, true, "m2"), rev("f1", "F", true, true, "m3"), rev("m1", "M", true, true)}, parent, 0,
       false, false},
      {"no merge: every parent revision the branch lacks",
       {rev("f1", "F", true, true), rev("m2", "M", true, true), rev("m1", "M", true, true)}, parent, 1, false,
       false},
  };
  for (const Case& c : cases) {
    const LaneSets l = compute_lane_sets(c.branch, c.parent, "F", {"M", "main", "m3", false}, {{"F", "feature"}});
    EXPECT_EQ(l.pending_count, c.pending) << c.name;
    EXPECT_EQ(l.truncated, c.truncated) << c.name;
    EXPECT_EQ(l.behind_only, c.behind_only) << c.name;
    EXPECT_EQ(l.branch_id, "F") << c.name;
    EXPECT_EQ(l.parent_id, "M") << c.name;
    EXPECT_EQ(l.parent_ref, "main") << c.name;
    // These sets and the walk base stay unfilled in each case, also where revisions are pending.
    // The counts and flags are the result here.
    EXPECT_TRUE(l.branch_only.empty() && l.parent_only.empty() && l.parent_merged.empty()) << c.name;
    EXPECT_EQ(l.parent_walk_base, std::nullopt) << c.name;
  }
}

TEST(TimelineCommitsFromWalk, ParentsAndFlags) {
  VosselRevisionEntry zero = rev("a", "F", true, false, "m1");
  // Ten zeros count as no parent just like the 64 used by rev(), so the merge parent m1 is the one
  // parent left. The empty parent of "c" is dropped too.
  zero.parent = "0000000000";
  VosselRevisionEntry real = rev("b", "", false, true);
  real.parent = "a";
  // The revision has a single time, and it fills both the author's and the committer's timestamp.
  real.time = 42;
  real.server_merge = true;
  real.author_id = "u1";
  VosselRevisionEntry none = rev("c", "F", true, true);
  none.parent = "";
  const auto t = timeline_commits_from_walk({zero, real, none});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].commit.parents, (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(t[0].is_local_only);
  EXPECT_EQ(t[0].commit.branch, "F");
  EXPECT_EQ(t[1].commit.parents, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(t[1].is_remote_only);
  EXPECT_TRUE(t[1].is_server_merge);
  EXPECT_EQ(t[1].commit.branch, std::nullopt);
  EXPECT_EQ(t[1].commit.author_timestamp, 42);
  EXPECT_EQ(t[1].commit.committer_timestamp, 42);
  EXPECT_EQ(t[1].commit.author_id, "u1");
  EXPECT_TRUE(t[2].commit.parents.empty());
  // A revision that is on both sides carries neither flag.
  EXPECT_FALSE(t[2].is_local_only || t[2].is_remote_only);
}

TEST_F(HistoryLoad, ARepeatedLoadPublishesAgainButSignalsNoSlot) {
  provider.branches = std::vector<VosselBranchSummary>{{"F", "feature", "f1", true}, {"M", "main", "m1", false}};
  provider.walks[""] = {rev("f1", "F", true, false), rev("m1", "M", true, true)};
  provider.walks["main"] = {rev("m1", "M", true, true)};
  ASSERT_TRUE(load().has_value());
  // A slot's version moves when its value changes. Comparing versions shows that storing equal
  // values again does not wake those who watch a slot.
  const auto versions = [&] {
    const VosselState& s = service.state();
    return std::array{s.history.version(), s.lane_sets.version(), s.pull_state.version()};
  };
  const auto before = versions();
  // Cleared so that the bytes checked below can come from the second load alone. That load signals
  // even though no slot changed.
  published.clear();
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(published, (std::vector<std::uint8_t>{0, 5}));
  EXPECT_EQ(versions(), before);
}

TEST_F(HistoryLoad, AFailedBranchListStillStoresHistoryAndPullState) {
  // The branch list is needed just for the lanes. Losing it leaves them without a value, while the
  // load itself still succeeds.
  provider.branches = std::unexpected(vcs::VcsError::internal("branch-list failed"));
  provider.walks[""] = {rev("f1", "F", true, false)};
  ASSERT_TRUE(load().has_value());
  ASSERT_TRUE(service.state().lane_sets.is_loaded());
  EXPECT_EQ(lane_sets(service.state()), std::nullopt);
  ASSERT_TRUE(service.state().pull_state.is_loaded());
  EXPECT_EQ(service.state().pull_state.read()->commits_to_push, 1u);
  EXPECT_EQ(service.state().history.read()->size(), 1u);
  EXPECT_EQ(published, (std::vector<std::uint8_t>{0, 5}));
}

TEST_F(HistoryLoad, AFailedWalkLeavesHeadsCacheAndSlotsAlone) {
  provider.branches = std::vector<VosselBranchSummary>{{"F", "feature", "f1", true}, {"M", "main", "m1", false}};
  provider.walks[""] = {rev("f1", "F", true, true), rev("m1", "M", true, true)};
  provider.walks["main"] = {rev("m1", "M", true, true)};
  ASSERT_TRUE(load().has_value());
  const auto heads = service.state().read_remote_heads();
  const auto history_version = service.state().history.version();
  const auto lanes_version = service.state().lane_sets.version();
  // Both heads move on. If the load went on after the failed walk, it would have to walk main
  // again for the new head m2, and f2 would become the remote head of F.
  provider.branches = std::vector<VosselBranchSummary>{{"F", "feature", "f2", true}, {"M", "main", "m2", false}};
  provider.walks[""] = {rev("f2", "F", false, true)};
  provider.fail_current = true;
  published.clear();
  ASSERT_FALSE(load().has_value());
  EXPECT_EQ(service.state().read_remote_heads(), heads);
  // The walk also had m1 of branch M with the remote flag, but a head is recorded for the current
  // branch alone.
  EXPECT_EQ(heads, (std::map<std::string, std::string>{{"F", "f1"}}));
  EXPECT_TRUE(service.state().cached_parent_revisions("M:m1:").has_value()) << "the parent's walk was not redone";
  // Two walks from the first load and the failed one from the second; main was not walked again.
  EXPECT_EQ(provider.walked.size(), 3u);
  EXPECT_EQ(service.state().history.version(), history_version);
  EXPECT_EQ(service.state().lane_sets.version(), lanes_version);
  EXPECT_TRUE(published.empty());
}

}  // namespace
}  // namespace tw2::vossel_service
