/*
 * Runs the commit and commit_ignore_preflight commands through the fixture and checks the replies
 * against what git then reports in the working clone. The commit tests cover a selection by paths,
 * a selection of everything, the refusals that come before an operation starts, and two commits in
 * a row. Files are written straight to the clone, so the commit command has to notice them by
 * itself; only the preflight test rescans the state first.
 */
#include "tw2/projects/flows/commit_first.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// A selected path with no change behind it does not fail the commit: a.txt is committed and
// missing.txt comes back in leftOut, while b.txt, changed but not selected, is in neither.
TEST_F(VcsCommandTest, CommitTakesTheSelectionAndReportsPathsWithoutChanges) {
  write_file(clones.mine / "a.txt", "a\n");
  write_file(clones.mine / "b.txt", "b\n");
  auto reply = h.ok("commit", git_args({{"message", "two files"},
                                         {"selection", {{"mode", "paths"}, {"paths", {"a.txt", "missing.txt"}}}}}));
  EXPECT_EQ(reply, json({{"leftOut", {"missing.txt"}}}));
  EXPECT_EQ(git_line(clones.mine, {"log", "-1", "--format=%s"}), "two files");
  EXPECT_EQ(git_line(clones.mine, {"show", "--name-only", "--format=", "HEAD"}), "a.txt");
  EXPECT_EQ(count_events("op:started"), 1u);
  EXPECT_EQ(count_events("op:finished"), 1u);
}

TEST_F(VcsCommandTest, CommitOfEverythingLeavesNothingOut) {
  write_file(clones.mine / "a.txt", "a\n");
  auto reply = h.ok("commit", git_args({{"message", "all"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}));
  EXPECT_EQ(reply, json({{"leftOut", json::array()}}));
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "");
}

TEST_F(VcsCommandTest, CommitRefusals) {
  struct Case {
    std::string name;
    json args;
    std::string contains;
  };
  // With none.txt as the whole selection, nothing remains once it is left out, whereas libs/core
  // is refused for its repository. For Vossel, sub is a well formed id and gets the submodule
  // text, a lone dot is refused as an id, and with no repo the request gets as far as the missing
  // side.
  const Case cases[] = {
      {"missing project", {{"message", "m"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}},
       "command commit missing required key projectId"},
      {"closed project",
       {{"projectId", kClosedProject}, {"message", "m"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}},
       std::string("project ") + kClosedProject + " is not open"},
      {"nothing selected",
       {{"projectId", kGitProject}, {"message", "m"}, {"selection", {{"mode", "paths"}, {"paths", {"none.txt"}}}}},
       "nothing_to_commit"},
      {"vossel submodule",
       {{"projectId", kVosselProject}, {"message", "m"}, {"repo", "sub"},
        {"selection", {{"mode", "all"}, {"excluded", json::array()}}}},
       "Vossel projects have no submodules."},
      {"vossel malformed repository id",
       {{"projectId", kVosselProject}, {"message", "m"}, {"repo", "."},
        {"selection", {{"mode", "all"}, {"excluded", json::array()}}}},
       "Invalid repository id: ."},
      {"vossel side missing",
       {{"projectId", kVosselProject}, {"message", "m"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}},
       std::string(vossel_unavailable_text)},
      {"outside the repository",
       {{"projectId", kGitProject}, {"message", "m"}, {"repo", "libs/core"},
        {"selection", {{"mode", "paths"}, {"paths", {"a.txt"}}}}},
       "is not downloaded"},
  };
  for (const auto& c : cases) {
    auto text = h.error("commit", c.args);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
  // Counted once after the loop, so an operation started by any of the cases fails the test,
  // nothing_to_commit included.
  EXPECT_EQ(count_events("op:started"), 0u) << "no operation starts before its checks pass";
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, IgnorePreflightProposesRulesForNewGeneratedFiles) {
  EXPECT_EQ(h.ok("commit_ignore_preflight", git_args()), json::array()) << "nothing loaded yet";
  write_file(clones.mine / "Game.kproject", "{}");
  write_file(clones.mine / "Saved/Logs/run.log", "12345");
  write_file(clones.mine / "scene.blend1", "b");
  write_file(clones.mine / "scene.blend", "b");
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  // The proposals come from the loaded change state, which does not yet know the files just
  // written to disk.
  ASSERT_TRUE(projects::rescan_changes_state(*handle->git, projects::FlowContext{}));
  auto proposals = h.ok("commit_ignore_preflight", git_args());
  ASSERT_EQ(proposals.size(), 2u) << proposals.dump();
  EXPECT_EQ(proposals[0], json({{"ruleId", "kestrine-saved"}, {"label", "Saved/"}, {"matchedFiles", 1},
                                {"matchedBytes", 5}, {"defaultChecked", true}}));
  // Two proposals for four files: scene.blend and Game.kproject bring none of their own.
  EXPECT_EQ(proposals[1]["ruleId"], "dcc-blender-backup");
  EXPECT_EQ(h.error("commit_ignore_preflight", {{"projectId", kVosselProject}, {"repo", "x"}}),
            "Vossel projects have no submodules.");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// No rescan stands between the commits: a file list kept from the first one would miss b.txt.
TEST_F(VcsCommandTest, ASecondCommitSeesFilesChangedSinceTheFirst) {
  write_file(clones.mine / "a.txt", "a\n");
  h.ok("commit", git_args({{"message", "first"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}));
  write_file(clones.mine / "b.txt", "b\n");
  h.ok("commit", git_args({{"message", "second"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}}));
  EXPECT_EQ(git_line(clones.mine, {"show", "--name-only", "--format=", "HEAD"}), "b.txt");
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace tw2::commands::vcs::test
