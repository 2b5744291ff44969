#include "tw2/vossel_service/history_load.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

VosselRevisionEntry rev(std::string id, std::string branch, bool local = false, bool remote = true,
                        std::optional<std::string> merge_parent = std::nullopt) {
  VosselRevisionEntry r;
  r.id = std::move(id);
  r.branch = std::move(branch);
  r.local = local;
  r.remote = remote;
  r.merge_parent = std::move(merge_parent);
  r.parent = "p" + r.id;
  return r;
}

const BranchSummary kFeature{"F", "feature", "hf", true};
const BranchSummary kMain{"M", "main", "hm", false};

TEST(LaneSets, Table) {
  struct Case {
    const char* name;
    std::vector<VosselRevisionEntry> walk;
    std::vector<VosselRevisionEntry> parent;
    std::uint32_t pending;
    bool truncated, behind_only;
  };
  const std::vector<VosselRevisionEntry> parent = {rev("m3", "M"), rev("m2", "M"), rev("m1", "M")};
  const Case cases[] = {
      {"no revision made on the parent", {rev("f2", "F"), rev("f1", "F")}, parent, 0, true, false},
      {"empty walk", {}, parent, 0, true, false},
      {"branched from m2, nothing merged", {rev("f1", "F"), rev("m2", "M"), rev("m1", "M")}, parent, 1, false, false},
      {"merged the newest parent revision",
       {rev("f2", "F", false, true, "m3"), rev("f1", "F"), rev("m2", "M"), rev("m1", "M")}, parent, 0, false, false},
      {"the oldest merge counts",
       {rev("f3", "F", false, true, "m3"), rev("f2", "F", false, true, "m2"), rev("m1", "M")}, parent, 1, false,
       false},
      {"no own revisions", {rev("m2", "M"), rev("m1", "M")}, parent, 1, false, true},
  };
  for (const Case& c : cases) {
    const LaneSets lanes = compute_lane_sets(c.walk, c.parent, kFeature, kMain, std::vector{kFeature, kMain});
    EXPECT_EQ(lanes.pending_count, c.pending) << c.name;
    EXPECT_EQ(lanes.truncated, c.truncated) << c.name;
    EXPECT_EQ(lanes.behind_only, c.behind_only) << c.name;
    EXPECT_EQ(lanes.branch_id, "F");
    EXPECT_EQ(lanes.parent_id, "M");
    EXPECT_EQ(lanes.parent_ref, "main");
    EXPECT_EQ(lanes.branch_names, (std::map<std::string, std::string>{{"F", "feature"}, {"M", "main"}}));
    EXPECT_TRUE(lanes.branch_only.empty() && lanes.parent_only.empty() && lanes.parent_merged.empty());
    EXPECT_FALSE(lanes.parent_walk_base.has_value());
  }
}

TEST(ParentBranch, Table) {
  const BranchSummary master{"S", "master", "", false};
  struct Case {
    const char* name;
    std::vector<BranchSummary> summaries;
    BranchSummary current;
    std::optional<std::string> default_branch;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"main is the parent", {kFeature, kMain, master}, kFeature, std::nullopt, "main"},
      {"on main: none", {kFeature, kMain}, kMain, std::nullopt, std::nullopt},
      {"master without main", {kFeature, master}, kFeature, std::nullopt, "master"},
      {"default branch that does not exist", {kFeature, kMain}, kFeature, "develop", std::nullopt},
      {"default branch", {kFeature, kMain, master}, kFeature, "master", "master"},
  };
  for (const Case& c : cases) {
    auto parent = parent_branch_of(c.summaries, c.current, c.default_branch);
    EXPECT_EQ(parent ? std::optional(parent->name) : std::nullopt, c.parent) << c.name;
  }
  EXPECT_EQ(parent_cache_key(kMain, std::nullopt), "M:hm:");
  EXPECT_EQ(parent_cache_key(kMain, "r9"), "M:hm:r9");
}

TEST(TimelineCommits, ParentsAndFlags) {
  VosselRevisionEntry r = rev("a", "B", true, false, "merged");
  r.parent = "0000000000";
  r.time = 77;
  r.author_id = "u1";
  VosselRevisionEntry s = rev("b", "", false, true);
  s.server_merge = true;
  const auto commits = timeline_commits_from_walk(std::vector{r, s});
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].commit.parents, (std::vector<std::string>{"merged"}));
  EXPECT_EQ(commits[0].commit.author_timestamp, 77);
  EXPECT_EQ(commits[0].commit.committer_timestamp, 77);
  EXPECT_EQ(commits[0].commit.branch, "B");
  EXPECT_EQ(commits[0].commit.author_id, "u1");
  EXPECT_TRUE(commits[0].is_local_only);
  EXPECT_FALSE(commits[0].is_remote_only);
  EXPECT_EQ(commits[1].commit.parents, (std::vector<std::string>{"pb"}));
  EXPECT_FALSE(commits[1].commit.branch.has_value());
  EXPECT_TRUE(commits[1].is_remote_only && commits[1].is_server_merge);
}

struct HistoryLoadFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  std::vector<std::vector<std::uint8_t>> published;

  void SetUp() override {
    service.state().set_change_listener(
        [this](std::span<const std::uint8_t> s) { published.emplace_back(s.begin(), s.end()); });
    provider.branches = std::vector<vossel::BranchEntry>{{"F", "feature", "hf", "", 0, true, 0},
                                                         {"M", "main", "hm", "", 0, false, 0}};
    provider.walks[""] = {rev("f2", "F", true, false), rev("f1", "F", false, true), rev("m1", "M")};
    provider.walks["main"] = {rev("m2", "M"), rev("m1", "M")};
  }
};

TEST_F(HistoryLoadFake, StoresHistoryLanesAndPullCountsAndPublishesEveryTime) {
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  EXPECT_EQ(provider.branch_list_calls, 1) << "an empty branches slot asks the branch list";
  ASSERT_EQ(service.state().history.read()->size(), 3u);
  const auto lanes = lane_sets(service);
  ASSERT_TRUE(lanes.has_value());
  EXPECT_EQ(lanes->pending_count, 1u);
  const auto pull = service.state().pull_state.read();
  EXPECT_EQ(pull->commits_to_push, 1u);
  EXPECT_EQ(pull->commits_to_pull, 0u);
  EXPECT_EQ(service.state().remote_head_for("F"), "f1");
  EXPECT_EQ(provider.walk_requests.size(), 2u);
  EXPECT_EQ(provider.walk_requests[0].length, kHistoryWalkLength);

  const auto versions = std::tuple(service.state().history.version(), service.state().lane_sets.version(),
                                   service.state().pull_state.version());
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  EXPECT_EQ(versions, std::tuple(service.state().history.version(), service.state().lane_sets.version(),
                                 service.state().pull_state.version()));
  EXPECT_EQ(provider.walk_requests.size(), 3u) << "the parent walk comes from the cache";
  EXPECT_EQ(published, (std::vector<std::vector<std::uint8_t>>{{0, 5}, {0, 5}}));
}

TEST_F(HistoryLoadFake, FailedBranchListOrParentWalkGivesNoLanes) {
  provider.branches = std::unexpected(vcs::VcsError::internal("offline"));
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  EXPECT_TRUE(service.state().lane_sets.is_loaded());
  EXPECT_FALSE(lane_sets(service).has_value());
  EXPECT_TRUE(service.state().history.is_loaded());

  provider.branches = std::vector<vossel::BranchEntry>{{"F", "feature", "hf", "", 0, true, 0},
                                                       {"M", "main", "hm", "", 0, false, 0}};
  provider.walks.erase("main");
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  EXPECT_FALSE(lane_sets(service).has_value());
}

TEST_F(HistoryLoadFake, DefaultBranchSettingChoosesTheParent) {
  std::filesystem::create_directories(dir.path() / ".tw");
  std::ofstream(dir.path() / ".tw" / "project.ini") << "[git]\ndefault_branch=develop\n";
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  EXPECT_FALSE(lane_sets(service).has_value()) << "a default branch that does not exist gives no parent";
}

TEST_F(HistoryLoadFake, FailedWalkStoresAndPublishesNothing) {
  provider.walk_error = vcs::VcsError::internal("walk failed");
  auto loaded = run_to_end(load_history(service, provider));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "walk failed");
  EXPECT_FALSE(service.state().history.is_loaded() || service.state().lane_sets.is_loaded());
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(service.state().read_remote_heads().empty());
}

TEST_F(HistoryLoadFake, TimelinePagesComeFromTheSlotOrAWalk) {
  std::vector<VosselRevisionEntry> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(rev("r" + std::to_string(i), "F"));
  provider.walks[""] = fifty;
  auto before = run_to_end(timeline_commits_page(service, provider, 0, 20));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), 20u);
  EXPECT_EQ(provider.walk_requests.back().length, 20u);
  ASSERT_TRUE(run_to_end(load_history(service, provider)).has_value());
  const std::size_t walks = provider.walk_requests.size();
  EXPECT_EQ(run_to_end(timeline_commits_page(service, provider, 0, 20))->size(), 20u);
  EXPECT_EQ(run_to_end(timeline_commits_page(service, provider, 0, 80))->size(), 50u);
  EXPECT_EQ(provider.walk_requests.size(), walks) << "offset 0 reads the slot";
  auto later = run_to_end(timeline_commits_page(service, provider, 40, 20));
  EXPECT_EQ(provider.walk_requests.back().length, 60u);
  ASSERT_EQ(later->size(), 10u);
  EXPECT_EQ(later->front().commit.id, "r40");
}

struct HistoryLoadEngine : EngineServiceFixture {};

TEST_F(HistoryLoadEngine, LocalRevisionsAreTheCommitsToPush) {
  write_file(work / "a.txt", "a");
  const std::string first = commit_all(work, "first");
  write_file(work / "b.txt", "b");
  const std::string second = commit_all(work, "second");
  ASSERT_TRUE(run_to_end(load_history(*service, *provider)).has_value());
  const auto history = service->state().history.read();
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].commit.id, second);
  EXPECT_EQ((*history)[0].commit.message, "second");
  EXPECT_EQ((*history)[0].commit.parents.front(), first);
  EXPECT_TRUE((*history)[0].is_local_only);
  EXPECT_EQ(service->state().pull_state.read()->commits_to_push, 2u);
}

}  // namespace
}  // namespace tw2::vossel_service::test
