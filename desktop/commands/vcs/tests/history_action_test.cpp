/*
 * Checks the commands that rewrite unpushed history or look into it: which actions a selection
 * allows, dissolving commits into staged changes, taking files out of commits, and finding LFS
 * pointers. The tests start from one pushed commit with two local ones on top, and verify results
 * by asking git directly. Dissolving needs a confirmation through the project's prompt broker, so
 * tests that expect it to go through install an answer first.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Builds the chain pushed <- first <- second with HEAD at second. Each local commit adds one file,
// a.txt and then b.txt, so the files show which commit was touched.
class HistoryActionTest : public VcsCommandTest {
 protected:
  void SetUp() override {
    pushed = git_line(clones.mine, {"rev-parse", "HEAD"});
    first = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "first local");
    second = clones.commit(clones.mine, {{"b.txt", "b\n"}}, "second local");
  }
  json actions(std::vector<std::string> ids) { return h.ok("get_history_actions", git_args({{"selected", ids}})); }
  // Answers each prompt as soon as it is forwarded, under the id of its request, so a command that
  // waits for the user can go on. It must be called before the command that asks.
  void answer_questions(commands::PromptResponse answer) {
    auto project = h.context.registry->get(kGitProject);
    auto broker = project->prompts;
    broker->set_forwarder([broker, answer](const commands::PromptRequest& r) { broker->respond(r.id, answer); });
  }
  // "pushed" is read before the local commits are made, so it names the tip that origin already
  // has.
  std::string pushed, first, second;
};

TEST_F(HistoryActionTest, TheSelectionDecidesTheActions) {
  // Ids are given newest first. Several commits can be dissolved together, but undo and checkout
  // are not offered for more than one.
  EXPECT_EQ(actions({second, first}),
            json({{"canDissolve", true}, {"canUndo", false}, {"canCheckout", false}, {"checkoutDisabledReason", nullptr}}));
  EXPECT_EQ(actions({first})["canDissolve"], false) << "the chain must start at HEAD";
  EXPECT_EQ(actions({first})["canUndo"], true);
  EXPECT_EQ(actions({pushed}), json({{"canDissolve", false}, {"canUndo", true}, {"canCheckout", true},
                                     {"checkoutDisabledReason", nullptr}}));
  EXPECT_EQ(actions({}), json({{"canDissolve", false}, {"canUndo", false}, {"canCheckout", false},
                               {"checkoutDisabledReason", nullptr}}));
  // A well-formed id that names no commit gives no undo, and the call still succeeds.
  EXPECT_EQ(actions({"0123456789012345678901234567890123456789"})["canUndo"], false);
}

TEST_F(HistoryActionTest, DissolveAsksThenKeepsTheChangesStaged) {
  // No answer is installed yet, so the command replies false. The same ids work again below, which
  // shows that nothing was changed.
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {second, first}}})), false) << "nobody confirmed";
  answer_questions(commands::PromptResponse::Continue);
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {second, first}}})), true);
  // HEAD is back at the pushed commit, and the files of both dissolved commits are in the index.
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), pushed);
  EXPECT_EQ(git_line(clones.mine, {"diff", "--cached", "--name-only"}), "a.txt\nb.txt");
}

TEST_F(HistoryActionTest, DissolveRefusesWhatIsNoLongerTheUnpushedTip) {
  answer_questions(commands::PromptResponse::Continue);
  // Wrong order, a chain that does not start at HEAD, and one that reaches into the pushed commit.
  // The confirmation is installed beforehand, so a refusal cannot come from a missing answer.
  const std::vector<std::vector<std::string>> refused = {{first, second}, {first}, {second, first, pushed}};
  for (const auto& ids : refused)
    EXPECT_NE(h.error("dissolve_commits", git_args({{"commitIds", ids}})).find("can no longer be dissolved"),
              std::string::npos);
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), second);
  // An empty list is not an error: there is nothing to dissolve, and the reply is false.
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", json::array()}})), false);
  EXPECT_EQ(h.error("dissolve_commits", {{"projectId", kVosselProject}, {"commitIds", {"r1"}}}),
            "Dissolve is not supported on Vossel projects.");
}

TEST_F(HistoryActionTest, RemoveFilesFromUnpushedCommitsKeepsThemOnDisk) {
  EXPECT_EQ(h.ok("remove_files_from_unpushed_commits", git_args({{"paths", {"a.txt"}}})), json(nullptr));
  // a.txt was all that "first local" contained, so that commit disappears and only the second one
  // is left above origin/main.
  EXPECT_EQ(git_line(clones.mine, {"log", "--format=%s", "origin/main..HEAD"}), "second local");
  EXPECT_TRUE(fs::exists(clones.mine / "a.txt"));
  EXPECT_EQ(git_line(clones.mine, {"ls-tree", "--name-only", "HEAD"}), "README.md\nb.txt");
  // A local branch that was never pushed: its commits not on any remote are the ones rewritten.
  const auto remote_head = git_line(clones.mine, {"rev-parse", "origin/main"});
  // "feature" has no counterpart on the remote, so the range cannot be taken from a branch of the
  // same name there.
  git_ok(clones.mine, {"switch", "-c", "feature"});
  EXPECT_EQ(h.ok("remove_files_from_unpushed_commits", git_args({{"paths", {"b.txt"}}})), json(nullptr));
  EXPECT_TRUE(fs::exists(clones.mine / "b.txt"));
  EXPECT_EQ(git_line(clones.mine, {"ls-tree", "--name-only", "HEAD"}), "README.md");
  // The rewrite must leave the remote-tracking branch where it was.
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "origin/main"}), remote_head);
  EXPECT_EQ(h.error("remove_files_from_unpushed_commits", {{"projectId", kVosselProject}, {"paths", {"a"}}}),
            "Removing files from commits is not supported on Vossel projects.");
}

TEST_F(HistoryActionTest, LfsFilesOfUnpushedCommits) {
  const std::string oid = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";
  clones.commit(clones.mine, {{"art/model.fbx", "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 777\n"}},
                "pointer");
  // An oid may be asked for with its "sha256:" prefix, but the reply gives it bare. The size is
  // the 777 the pointer records, not the length of the pointer text.
  auto found = h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", {"sha256:" + oid}}}));
  EXPECT_EQ(found, json::array({{{"path", "art/model.fbx"}, {"oid", oid}, {"size", 777}}}));
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", json::array()}})), json::array());
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", {"ffff"}}})), json::array());
}

TEST_F(HistoryActionTest, LfsFilesOfUnpushedCommitsBesideBinaryContentAndNames) {
  const std::string oid(64, 'b');
  std::string binary;
  // Eight pairs of 0xFF and NUL make 16 bytes that are neither text nor a pointer. The explicit
  // length keeps the NUL, and the assertion below would catch its loss.
  for (int i = 0; i < 8; ++i) binary += std::string("\xFF\0", 2);
  ASSERT_EQ(binary.size(), 16u);
  clones.commit(clones.mine,
                {{"art/pointer.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 9\n"},
                 {"art/raw.bin", binary}},
                "pointer beside a small binary file");
  const json expected = json::array({{{"path", "art/pointer.bin"}, {"oid", oid}, {"size", 9}}});
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", {oid}}})), expected);
  // A path that is not UTF-8 in the unpushed changes.
  clones.commit(clones.mine, {{"art/\xFE.txt", "text\n"}}, "odd name");
  // Paths end up in a JSON reply, which must be UTF-8. The odd name in a later commit must neither
  // fail the search nor change what it finds.
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", {oid}}})), expected);
}

}  // namespace
}  // namespace tw2::commands::vcs::test
