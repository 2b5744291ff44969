#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/operations/merge_branch_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;

struct MergeBranchTest : BodiesTest {
  fs::path root;
  void SetUp() override {
    root = make_repo(tmp.path() / "game");
    repos->add_git(kGitProject, "", root);
    repos->add_vossel(kVosselProject);
  }
  MergeBranchArgs args(std::string strategy = "merge", std::string project = kGitProject) {
    MergeBranchArgs a;
    a.project_id = std::move(project);
    a.source = "topic";
    a.strategy = std::move(strategy);
    return a;
  }
  // topic and main both change README.md's only line.
  void diverge(const fs::path& repo) {
    git_ok(repo, {"checkout", "-q", "-b", "topic"});
    write_file(repo / "README.md", "topic\n");
    commit_all(repo, "topic");
    git_ok(repo, {"checkout", "-q", "main"});
  }
};

TEST_F(MergeBranchTest, StrategiesAreCheckedBeforeAnyOperation) {
  EXPECT_EQ(merge_branch(env, args("Merge")).error(), "unknown merge strategy: Merge");
  EXPECT_EQ(merge_branch(env, args("rebase", kVosselProject)).error(),
            "Vossel projects don't support rebase merges; use a merge instead");
  EXPECT_EQ(merge_branch(env, args("squash", kVosselProject)).error(), "unknown merge strategy: squash");
  EXPECT_TRUE(op_events().empty());
}

TEST_F(MergeBranchTest, AConflictingMergeAnswersMergedWithConflicts) {
  diverge(root);
  write_file(root / "README.md", "main\n");
  commit_all(root, "main");
  auto answer = merge_branch(env, args());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"type":"merged","hasConflicts":true,"upToDate":false})");
  EXPECT_EQ(started_payload()["title"], "Merge Branch");
  EXPECT_EQ(started_payload()["cancelable"], true);
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_branch_merged");
  EXPECT_EQ(analytics[0].properties["outcome"], "conflicts");
  EXPECT_EQ(analytics[0].properties["strategy"], "merge");
  EXPECT_EQ(repos->reconciled, 1);
}

// What the reply and the event say of a merge without conflicts: up to date
// only when nothing came in, by either strategy.
TEST_F(MergeBranchTest, AMergeThatBringsNothingIsUpToDate) {
  struct Case {
    const char* name;
    std::string strategy;
    bool topic_has_news;
    const char* reply;
    const char* outcome;
  } const cases[] = {
      {"merge of news", "merge", true,
       R"({"type":"merged","hasConflicts":false,"upToDate":false})", "clean"},
      {"merge of nothing", "merge", false,
       R"({"type":"merged","hasConflicts":false,"upToDate":true})", "up_to_date"},
      {"rebase onto nothing", "rebase", false,
       R"({"type":"merged","hasConflicts":false,"upToDate":true})", "up_to_date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git_ok(root, {"checkout", "-q", "-B", "topic", "main"});
    if (c.topic_has_news) {
      write_file(root / "news.txt", c.name);
      commit_all(root, c.name);
    }
    git_ok(root, {"checkout", "-q", "main"});
    write_file(root / "mine.txt", c.name);  // main's own commit: topic is behind it
    commit_all(root, c.name);
    analytics.clear();
    auto answer = merge_branch(env, args(c.strategy));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), c.reply);
    ASSERT_EQ(analytics.size(), 1u);
    EXPECT_EQ(analytics[0].properties["outcome"], c.outcome);
  }
}

TEST_F(MergeBranchTest, BlockingChangesInANestedRepositoryAreReportedProjectRelative) {
  const fs::path nested = make_repo(tmp.path() / "core");
  repos->add_git(kGitProject, "libs/core", nested);
  diverge(nested);
  write_file(nested / "README.md", "my unsaved line\n");
  auto a = args();
  a.repo = "libs/core";
  auto answer = merge_branch(env, a);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"type":"needsCommitFirst","paths":["libs/core/README.md"]})");
  EXPECT_EQ(read_file(nested / "README.md"), "my unsaved line\n");
  EXPECT_TRUE(analytics.empty());
  EXPECT_EQ(repos->reconciled, 0);
  EXPECT_EQ(op_events().back(), "op:finished");
}

TEST_F(MergeBranchTest, AFailedMergeFailsTheOperation) {
  auto answer = merge_branch(env, args());  // there is no branch topic
  ASSERT_FALSE(answer);
  EXPECT_EQ(op_events().back(), "op:failed");
  EXPECT_TRUE(analytics.empty());
}

TEST_F(MergeBranchTest, AVosselMergePublishesFiveSlicesAndItsOutcome) {
  vossel->merge = VosselMergeOutcome::UpToDate;
  auto answer = merge_branch(env, args("merge", kVosselProject));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"type":"merged","hasConflicts":false,"upToDate":true})");
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                             "vcs://state/pull_state", "vcs://state/branches"}));
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "vossel_branch_merged");
  EXPECT_EQ(analytics[0].properties, (telemetry::Properties{{"outcome", "up_to_date"}}));
}

TEST(MergeBranchResult, EveryOutcomeHasItsForm) {
  namespace mo = projects::merge_flow_outcomes;
  mo::Merged merged;
  merged.committed_id = "abc";
  merged.worktree_removal = projects::WorktreeRemoval(true);
  EXPECT_EQ(merge_branch_result_json("", merged).dump(),
            R"({"type":"merged","hasConflicts":false,"upToDate":false,"committedId":"abc","worktreeRemoval":{"outcome":"leftoversOnDisk"}})");
  merged.worktree_removal = std::unexpected(vcs::VcsError::internal("x is not the worktree of 't', so it was not removed."));
  EXPECT_EQ(merge_branch_result_json("", merged)["worktreeRemoval"].dump(),
            R"({"error":"x is not the worktree of 't', so it was not removed."})");
  merged.worktree_removal.reset();
  EXPECT_EQ(merge_branch_result_json("", merged).dump(),
            R"({"type":"merged","hasConflicts":false,"upToDate":false,"committedId":"abc"})");
  EXPECT_EQ(merge_branch_result_json("a", mo::StillOverlapping{{"f"}, "id"}).dump(),
            R"({"type":"stillOverlapping","paths":["a/f"],"committedId":"id"})");
  EXPECT_EQ(merge_branch_result_json("", mo::FailedAfterCommit{"id", vcs::VcsError::internal("boom")}).dump(),
            R"({"type":"failedAfterCommit","error":"boom","committedId":"id"})");
}

}  // namespace
}  // namespace tw2::operations::test
