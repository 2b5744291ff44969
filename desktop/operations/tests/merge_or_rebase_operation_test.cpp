#include <gtest/gtest.h>

#include "bodies_fixture.hpp"
#include "tw2/operations/merge_or_rebase_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;

std::string twelve_lines(int changed, std::string_view text) {
  std::string out;
  for (int i = 1; i <= 12; ++i) out += (i == changed ? std::string(text) : "line " + std::to_string(i)) + "\n";
  return out;
}

// A project cloned from a bare remote, and a second clone that pushes to it.
struct PullTest : BodiesTest {
  fs::path work, other;
  void SetUp() override {
    const fs::path seed = make_repo(tmp.path() / "seed");
    write_file(seed / "f.txt", twelve_lines(0, ""));
    commit_all(seed, "add f");
    const fs::path bare = make_bare_clone(seed, tmp.path() / "origin.git");
    git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp.path() / "work").string()});
    git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp.path() / "other").string()});
    work = tmp.path() / "work";
    other = tmp.path() / "other";
    repos->add_git(kGitProject, "", work);
    repos->add_vossel(kVosselProject);
  }
  void push_upstream(int line, std::string_view text) {
    write_file(other / "f.txt", twelve_lines(line, text));
    commit_all(other, "upstream");
    git_ok(other, {"push", "-q", "origin", "main"});
    git_ok(work, {"fetch", "-q"});  // what the background fetch does before the user pulls
  }
  MergeOrRebaseArgs args(std::optional<std::string> commit_first = std::nullopt, std::string project = kGitProject) {
    MergeOrRebaseArgs a;
    a.project_id = std::move(project);
    a.commit_first = std::move(commit_first);
    return a;
  }
};

TEST_F(PullTest, OverlappingChangesWithoutAMessageAreReportedAndNothingIsPulled) {
  push_upstream(1, "upstream line");
  write_file(work / "f.txt", twelve_lines(12, "my line"));
  const std::string before = git_line(work, {"rev-parse", "HEAD"});
  auto reply = merge_or_rebase_operation(env, args());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"type":"potentialConflicts","conflictingPaths":["f.txt"]})");
  EXPECT_EQ(git_line(work, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(read_file(work / "f.txt"), twelve_lines(12, "my line"));
  EXPECT_TRUE(analytics.empty());
  EXPECT_EQ(repos->reconciled, 0);
  EXPECT_EQ(started_payload()["title"], "Pull");
  EXPECT_EQ(started_payload()["icon"]["name"], "download");
}

TEST_F(PullTest, ABlankMessageCommitsFirstAndPullsAgain) {
  push_upstream(1, "upstream line");
  write_file(work / "f.txt", twelve_lines(12, "my line"));
  auto reply = merge_or_rebase_operation(env, args(""));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["type"], "success");
  ASSERT_TRUE(reply->contains("committedId"));
  EXPECT_EQ(git_line(work, {"log", "-1", "--format=%s", (*reply)["committedId"].get<std::string>()}),
            "Conflicting files");
  const std::string merged = read_file(work / "f.txt");
  EXPECT_NE(merged.find("upstream line"), std::string::npos);
  EXPECT_NE(merged.find("my line"), std::string::npos);
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_changes_pulled");
  EXPECT_EQ(analytics[0].properties["duration_bucket"].get<std::string>().empty(), false);
  EXPECT_EQ(repos->reconciled, 1);
}

TEST_F(PullTest, APullThatConflictsAnswersMergeConflicts) {
  push_upstream(1, "upstream line");
  write_file(work / "f.txt", twelve_lines(1, "my rival line"));
  const std::string mine = commit_all(work, "mine");
  write_file(work / "sketch.psd", "unsaved work\n");  // untracked, untouched by the pull
  write_file(tmp.path() / "data" / "user.ini", "[git]\npull_merge_operation = merge\n");
  auto reply = merge_or_rebase_operation(env, args());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"type":"mergeConflicts"})");
  // The merge stops at the conflict: the user's commit and files stay, both sides are in the file.
  EXPECT_TRUE(fs::exists(work / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git_line(work, {"rev-parse", "HEAD"}), git_line(work, {"rev-parse", mine}));
  const std::string conflicted = read_file(work / "f.txt");
  EXPECT_NE(conflicted.find("my rival line"), std::string::npos);
  EXPECT_NE(conflicted.find("upstream line"), std::string::npos);
  EXPECT_EQ(read_file(work / "sketch.psd"), "unsaved work\n");
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_changes_pulled");
}

TEST_F(PullTest, VosselSynchronisations) {
  auto clean = merge_or_rebase_operation(env, args("ignored", kVosselProject));
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->dump(),
            R"({"type":"success","submodules":{"skipped":[],"failed":[],"detached":[],"keptSparse":[]}})");
  EXPECT_EQ(slices, (Strings{"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                             "vcs://state/pull_state"}));
  vossel->sync_conflicts = {"shot.exr"};
  EXPECT_EQ(merge_or_rebase_operation(env, args(std::nullopt, kVosselProject))->dump(), R"({"type":"mergeConflicts"})");
  EXPECT_EQ(analytics.back().name, "vossel_changes_pulled");
  vossel->fail = vcs::VcsError(vcs::vcs_errors::MergeInProgress{});
  EXPECT_FALSE(merge_or_rebase_operation(env, args(std::nullopt, kVosselProject)));
  EXPECT_EQ(analytics.back().name, "vossel_operation_failed");
}

TEST_F(PullTest, AVosselSyncRunsBesideAnotherOperationAGitPullDoesNot) {
  auto vossel_push = h.operations->begin(new_operation_record("push", "push", "Push", kVosselProject, "Shots"));
  ASSERT_TRUE(vossel_push);
  auto synced = merge_or_rebase_operation(env, args(std::nullopt, kVosselProject));
  EXPECT_TRUE(synced) << synced.error();
  h.operations->finish(**vossel_push);

  auto git_push = h.operations->begin(new_operation_record("push", "push", "Push", kGitProject, "Game"));
  ASSERT_TRUE(git_push);
  auto refused = merge_or_rebase_operation(env, args());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Another operation is running in this project (Push)"), std::string::npos);
  h.operations->finish(**git_push);
}

TEST(PullReply, NestedPathsAreProjectRelative) {
  namespace pr = git_pull_results;
  EXPECT_EQ(pull_reply_from_result("art/textures", pr::Overlapping{{"a.png"}}, false).dump(),
            R"({"type":"potentialConflicts","conflictingPaths":["art/textures/a.png"]})");
  git::SubmoduleUpdateReport report;
  report.detached = {"lib"};
  EXPECT_EQ(pull_reply_from_result("art", pr::Pulled{report, "c1"}, false).dump(),
            R"({"type":"success","submodules":{"skipped":[],"failed":[],"detached":["art/lib"],"keptSparse":[]},"committedId":"c1"})");
  EXPECT_EQ(pull_reply_from_result("", pr::StillOverlapping{{"x"}, "c1"}, false).dump(),
            R"({"type":"stillOverlapping","paths":["x"],"committedId":"c1"})");
  EXPECT_EQ(pull_reply_from_result("", pr::FailedAfterCommit{vcs::VcsError::internal("no"), "c1"}, false).dump(),
            R"({"type":"failedAfterCommit","error":"no","committedId":"c1"})");
}

// Git writes a path's bytes as they are on disk; the reply still has to be JSON text.
TEST(PullReply, PathsThatAreNotUtf8AreRepliedWithAReplacementCharacter) {
  namespace pr = git_pull_results;
  const std::string bad = "a\xff.png";
  EXPECT_EQ(pull_reply_from_result("art", pr::Overlapping{{bad}}, false).dump(),
            "{\"type\":\"potentialConflicts\",\"conflictingPaths\":[\"art/a\xEF\xBF\xBD.png\"]}");
  EXPECT_EQ(pull_reply_from_result("", pr::StillOverlapping{{bad}, "c1"}, false).dump(),
            "{\"type\":\"stillOverlapping\",\"paths\":[\"a\xEF\xBF\xBD.png\"],\"committedId\":\"c1\"}");
}

// The commit stays, so its id must reach the user even when git's message
// about the failed second pull carries bytes that are not UTF-8.
TEST(PullReply, AFailureAfterTheCommitKeepsItsIdWhateverTheErrorText) {
  namespace pr = git_pull_results;
  const auto reply = pull_reply_from_result(
      "", pr::FailedAfterCommit{vcs::VcsError::internal("cannot write a\xff.png"), "c1"}, false);
  EXPECT_EQ(reply.dump(),
            "{\"type\":\"failedAfterCommit\",\"error\":\"cannot write a\xEF\xBF\xBD.png\",\"committedId\":\"c1\"}");
}

}  // namespace
}  // namespace tw2::operations::test
