/*
 * Runs revert_files, restore_commit_files, undo_commits and checkout_commit on clones.mine and
 * reads the files or HEAD back to see what was changed and what was spared. The revert tests keep
 * a second changed file, keep.txt, which must survive each call. With "skipConfirm" the commands
 * act at once; without it, undo and checkout ask through the project's prompt broker and depend on
 * the answer.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, RevertFilesThrowsAwayTheSelectedChanges) {
  // This version is committed, so the later revert has to return to "local", the text in HEAD, and
  // not to the readme the clone began with.
  write_file(clones.mine / "README.md", "local\n");
  write_file(clones.mine / "keep.txt", "k\n");
  commit_all(clones.mine, "keep");
  write_file(clones.mine / "README.md", "local again\n");
  write_file(clones.mine / "keep.txt", "kept change\n");
  auto report = h.ok("revert_files", git_args({{"selection", {{"mode", "paths"}, {"paths", {"README.md"}}}},
                                               {"skipConfirm", true}}));
  EXPECT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(read_file(clones.mine / "README.md"), "local\n");
  EXPECT_EQ(read_file(clones.mine / "keep.txt"), "kept change\n");
}

// A path in a form the changes list never holds is refused before anything is
// reverted: "/" would otherwise cover every change of the project.
TEST_F(VcsCommandTest, RevertFilesRefusesAPathNotInPlainRelativeForm) {
  write_file(clones.mine / "keep.txt", "k\n");
  commit_all(clones.mine, "keep");
  for (const std::string form : {"/", "//", "/README.md", ".", "./README.md", "README.md/.", "sub/../README.md",
                                 "../README.md"}) {
    SCOPED_TRACE(form);
    // Both files are changed anew for each form, so a revert wrongly done for one form cannot hide
    // behind the next.
    write_file(clones.mine / "README.md", "local\n");
    write_file(clones.mine / "keep.txt", "kept change\n");
    EXPECT_EQ(h.error("revert_files", git_args({{"selection", {{"mode", "paths"}, {"paths", {form}}}},
                                                {"skipConfirm", true}})),
              "Invalid project path: " + form);
    EXPECT_EQ(read_file(clones.mine / "README.md"), "local\n");
    EXPECT_EQ(read_file(clones.mine / "keep.txt"), "kept change\n");
  }
}

// Everything, as far as the changes list's filter shows it: the changes
// filtered out of view are kept.
TEST_F(VcsCommandTest, RevertFilesOfAFilteredAllKeepsWhatTheFilterHides) {
  write_file(clones.mine / "keep.txt", "k\n");
  commit_all(clones.mine, "keep");
  // The readme is not committed again in this test, so the text read here is also the one in HEAD
  // that the revert must bring back.
  const std::string readme = read_file(clones.mine / "README.md");
  write_file(clones.mine / "README.md", "local\n");
  write_file(clones.mine / "keep.txt", "kept change\n");
  // Nothing is excluded, so only the filter protects keep.txt. The lower-case "readme" still
  // matches README.md, so letter case does not count.
  h.ok("revert_files", git_args({{"selection", {{"mode", "all"}, {"excluded", json::array()}, {"filter", "readme"}}},
                                 {"skipConfirm", true}}));
  EXPECT_EQ(read_file(clones.mine / "README.md"), readme);
  EXPECT_EQ(read_file(clones.mine / "keep.txt"), "kept change\n");
}

TEST_F(VcsCommandTest, RestoreCommitFilesBringsBackAnOlderVersion) {
  auto old = clones.commit(clones.mine, {{"a.txt", "old\n"}}, "old a");
  clones.commit(clones.mine, {{"a.txt", "new\n"}}, "new a");
  auto counts = h.ok("restore_commit_files", git_args({{"commitId", old},
                                                       {"selection", {{"mode", "paths"}, {"paths", {"a.txt"}}}},
                                                       {"mode", "overwrite"}}));
  // The file exists with newer text, and "overwrite" replaces it, so it counts as restored and not
  // as skipped.
  EXPECT_EQ(counts, json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "old\n");
  // The command does not know the mode "keep"; only the member's name is looked for in the error,
  // not its exact wording.
  EXPECT_NE(h.error("restore_commit_files", git_args({{"commitId", old}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}},
                                                      {"mode", "keep"}}))
                .find("mode"),
            std::string::npos);
}

TEST_F(VcsCommandTest, UndoAndCheckoutCommits) {
  auto first = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "add a");
  // The undo takes the commit's changes back in the working folder and adds no commit: HEAD is
  // still the undone commit further down.
  EXPECT_EQ(h.ok("undo_commits", git_args({{"commitIds", {first}}, {"skipConfirm", true}})), true);
  EXPECT_FALSE(fs::exists(clones.mine / "a.txt")) << "the undo shows as a new change";
  // Drops the undo's change and brings a.txt back, so the checkouts start from a clean folder.
  git_ok(clones.mine, {"reset", "--hard", "HEAD"});
  auto base = git_line(clones.mine, {"rev-parse", "HEAD~1"});
  // Nobody answers the question: the checkout does not happen.
  EXPECT_EQ(h.ok("checkout_commit", git_args({{"commitId", base}})), false);
  // A question without an answer gives the reply false, not an error, and HEAD stays where it was.
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(h.ok("checkout_commit", git_args({{"commitId", base}, {"skipConfirm", true}})), true);
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), base);
  // Git would read an id with leading dashes as an option, so it is refused even when no
  // confirmation is wanted.
  EXPECT_EQ(h.error("checkout_commit", git_args({{"commitId", "--orphan"}, {"skipConfirm", true}})), "invalid commit id");
  EXPECT_NE(h.error("checkout_commit", git_args()).find("commitId"), std::string::npos);
}

TEST_F(VcsCommandTest, UndoAndCheckoutAskUnderTheCallingWindow) {
  auto first = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "add a");
  auto base = git_line(clones.mine, {"rev-parse", "HEAD~1"});
  // The origin is optional, so a prompt raised without a window would show up as an empty entry
  // and fail the comparison.
  std::vector<std::optional<std::string>> origins;
  auto broker = h.context.registry->get(kGitProject)->prompts;
  // Nothing is forwarded to a window; the origin is noted and Continue is answered, which lets
  // both commands finish with true.
  broker->set_forwarder([&origins, broker](const commands::PromptRequest& r) {
    origins.push_back(r.origin);
    broker->respond(r.id, commands::PromptResponse::Continue);
  });
  EXPECT_EQ(h.ok("undo_commits", git_args({{"commitIds", {first}}})), true);
  git_ok(clones.mine, {"reset", "--hard", "HEAD"});
  EXPECT_EQ(h.ok("checkout_commit", git_args({{"commitId", base}})), true);
  // Two entries mean one question for each command, both asked under the window "main".
  EXPECT_EQ(origins, (std::vector<std::optional<std::string>>{"main", "main"}));
}

}  // namespace
}  // namespace tw2::commands::vcs::test
