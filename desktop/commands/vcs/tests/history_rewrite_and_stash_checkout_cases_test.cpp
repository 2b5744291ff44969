// The edges of the commands that rewrite unpushed history (dissolve, LFS
// files of unpushed commits), of the history-actions query and of taking
// files out of a stash: questions asked, refusals while the state loads,
// root commits, detached HEADs and the first-wins rules of the LFS lookup.

#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace rewrite_cases {

// Names starting with this are the state announcements that count_state_events counts. A test
// takes the count before and after a refused command to show that nothing was published in
// between.
constexpr std::string_view kStatePrefix = "vcs://state/";

// Builds the text of an LFS pointer, which the tests commit as ordinary file content. `oid` is the
// bare hex digest, since the "sha256:" prefix is added here, and `size` is the number the lookup
// is expected to report back.
std::string lfs_pointer(const std::string& oid, int size) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize " + std::to_string(size) + "\n";
}

// Each test starts from two local commits, `first` and then `second`, on top of the commit that
// was HEAD in the clone. Dissolving both must therefore bring HEAD back to `pushed`.
class RewriteCasesTest : public VcsCommandTest {
 protected:
  void SetUp() override {
    // Read before the two commits are made. Taken any later, it would name one of the local
    // commits and no longer the base below them.
    pushed = git_line(clones.mine, {"rev-parse", "HEAD"});
    first = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "first local");
    second = clones.commit(clones.mine, {{"b.txt", "b\n"}}, "second local");
  }
  json actions(std::vector<std::string> ids) { return h.ok("get_history_actions", git_args({{"selected", ids}})); }
  // Answers every question with `answer` and keeps the confirmations asked.
  void answer_questions(commands::PromptResponse answer) {
    auto broker = h.context.registry->get(kGitProject)->prompts;
    broker->set_forwarder([this, broker, answer](const commands::PromptRequest& r) {
      // Other kinds of prompt give a null pointer here. They are answered like the rest but not
      // kept, so `asked` holds confirmations alone, in the order they came.
      if (const auto* c = std::get_if<commands::prompts::Confirm>(&r.prompt)) asked.push_back(*c);
      broker->respond(r.id, answer);
    });
  }
  std::size_t count_state_events() {
    std::size_t n = 0;
    for (const auto& e : h.events()) n += e.name.starts_with(kStatePrefix);
    return n;
  }
  // Sets the flag directly on the repository's state instead of starting a real load, so it cannot
  // clear itself halfway through a test. The commands see it because they resolve the same
  // service.
  void set_loading(bool loading) {
    auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
    ASSERT_TRUE(handle);
    handle->git->state().loading = loading;
  }
  std::string pushed, first, second;
  std::vector<commands::prompts::Confirm> asked;
};

// --- dissolve ------------------------------------------------------------------

TEST_F(RewriteCasesTest, DissolveAsksWithTheCountOfCommits) {
  // A third commit makes the plural text show a number, while selecting `third` alone gives the
  // singular wording. Both calls are declined, so the second still finds all three commits in
  // place.
  const auto third = clones.commit(clones.mine, {{"c.txt", "c\n"}}, "third local");
  answer_questions(commands::PromptResponse::Abort);
  // Declining is an ordinary reply of false, not an error.
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {third}}})), false);
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {third, second, first}}})), false);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Dissolve Commit");
  EXPECT_EQ(asked[0].description, "This will remove your commit. Your file changes will be kept.");
  EXPECT_EQ(asked[0].confirm_label, std::optional<std::string>("Dissolve"));
  EXPECT_EQ(asked[1].title, "Dissolve Commits");
  EXPECT_EQ(asked[1].description, "This will remove 3 commits. Your file changes will be kept.");
  EXPECT_EQ(asked[1].confirm_label, std::optional<std::string>("Dissolve"));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), third) << "a declined question changes nothing";
  // The question comes before the operation begins, so a declined one leaves no started event
  // behind.
  EXPECT_EQ(count_events("op:started"), 0u);
}

TEST_F(RewriteCasesTest, DissolveWaitsForTheStateToLoad) {
  answer_questions(commands::PromptResponse::Continue);
  set_loading(true);
  expect_loading_refusal("dissolve_commits", git_args({{"commitIds", {second, first}}}));
  // The question was answered with Continue, so the operation did begin. The refusal ends it with
  // a failed event, which leaves one event of each kind.
  EXPECT_EQ(count_events("op:started"), 1u);
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), second) << "the branch stays where it was";
  // Had the branch been moved back with the changes kept, a.txt and b.txt would be listed as
  // staged.
  EXPECT_EQ(git_line(clones.mine, {"diff", "--cached", "--name-only"}), "");
}

TEST_F(RewriteCasesTest, DissolvingTheRootCommitLeavesTheBranchUnbornWithEverythingStaged) {
  // An orphan checkout keeps the index and files of the branch it left. Both are emptied below so
  // that the new root commit holds only.txt alone and the status check at the end has no leftovers
  // to list.
  git_ok(clones.mine, {"checkout", "-q", "--orphan", "fresh"});
  git_ok(clones.mine, {"rm", "-rq", "--cached", "."});
  for (const char* f : {"README.md", "a.txt", "b.txt"}) fs::remove(clones.mine / f);
  const auto root = clones.commit(clones.mine, {{"only.txt", "only\n"}}, "root of fresh");
  answer_questions(commands::PromptResponse::Continue);
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {root}}})), true);
  EXPECT_EQ(git_line(clones.mine, {"symbolic-ref", "HEAD"}), "refs/heads/fresh");
  // The symbolic ref still names the branch while HEAD resolves to no commit, and the two checks
  // together describe an unborn branch.
  EXPECT_FALSE(git_run(clones.mine, {"rev-parse", "--verify", "-q", "HEAD"})) << "the branch is unborn";
  // "A" in the first column means added in the index. The blank second column means the working
  // file equals the staged one.
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "A  only.txt");
  EXPECT_EQ(read_file(clones.mine / "only.txt"), "only\n");
}

// git reads a bare revision that is also a file name as ambiguous.
TEST_F(RewriteCasesTest, AWorkingFileNamedHeadNeitherHidesNorBlocksADissolve) {
  // The file stays untracked. It must survive the dissolve and must not turn up among the staged
  // names, which are compared with the index.
  write_file(clones.mine / "HEAD", "not a revision\n");
  git_ok(clones.mine, {"checkout", "-q", "--detach"});
  EXPECT_EQ(actions({second, first})["canDissolve"], true) << "unpushed commits of a detached HEAD";
  answer_questions(commands::PromptResponse::Continue);
  EXPECT_EQ(h.ok("dissolve_commits", git_args({{"commitIds", {second, first}}})), true);
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), pushed);
  EXPECT_EQ(git_line(clones.mine, {"diff", "--cached", "--name-only"}), "a.txt\nb.txt");
  EXPECT_EQ(read_file(clones.mine / "HEAD"), "not a revision\n");
}

// --- history actions -----------------------------------------------------------

TEST_F(RewriteCasesTest, HistoryActionsOfDetachedAndDuplicatedSelections) {
  // The reply for one commit that is in the branch's history and on the server: it can be undone
  // and checked out but not dissolved. A null reason means that nothing stands in the way of the
  // checkout.
  const json pushed_on_branch = {{"canDissolve", false}, {"canUndo", true}, {"canCheckout", true},
                                 {"checkoutDisabledReason", nullptr}};
  EXPECT_EQ(actions({pushed, pushed}), pushed_on_branch) << "a repeated id counts once";
  // Three ids stand for two commits here. The repeated one must not make the selection look like
  // anything but the two newest commits.
  EXPECT_EQ(actions({second, second, first})["canDissolve"], true);
  git_ok(clones.mine, {"checkout", "-q", "--detach", "HEAD"});
  // canCheckout stays true while a reason is given, so the checkout applies to this selection but
  // is disabled. A reader of the reply has to look at both fields.
  EXPECT_EQ(actions({pushed}), json({{"canDissolve", false}, {"canUndo", true}, {"canCheckout", true},
                                     {"checkoutDisabledReason", "Not available while the repository is on no branch"}}));
  EXPECT_EQ(actions({second, first})["canDissolve"], true) << "the unpushed commits are still found when detached";
}

TEST_F(RewriteCasesTest, HistoryActionsOfIncomingCommits) {
  const auto in1 = clones.incoming({{"in1.txt", "1\n"}}, "incoming one");
  const auto in2 = clones.incoming({{"in2.txt", "2\n"}}, "incoming two");
  // An incoming commit is not in the local history, so there is nothing to undo. Checkout applies
  // to it but is held back by `first` and `second`.
  EXPECT_EQ(actions({in2}), json({{"canDissolve", false}, {"canUndo", false}, {"canCheckout", true},
                                  {"checkoutDisabledReason", "Not available while you have local commits"}}));
  // Two different commits leave no single one to check out. canCheckout is then false and the
  // reason null, unlike the disabled case above.
  EXPECT_EQ(actions({in1, in2}), json({{"canDissolve", false}, {"canUndo", false}, {"canCheckout", false},
                                       {"checkoutDisabledReason", nullptr}}));
  // `second` is unpushed, but mixing it with an incoming commit still makes the selection
  // impossible to dissolve.
  EXPECT_EQ(actions({in2, second}), json({{"canDissolve", false}, {"canUndo", false}, {"canCheckout", false},
                                          {"checkoutDisabledReason", nullptr}}));
}

TEST_F(RewriteCasesTest, HistoryActionsOfABranchWithoutUpstream) {
  git_ok(clones.mine, {"branch", "--unset-upstream"});
  EXPECT_EQ(actions({pushed}), json({{"canDissolve", false}, {"canUndo", true}, {"canCheckout", false},
                                     {"checkoutDisabledReason", nullptr}}))
      << "every loaded commit counts as unpushed";
  // `pushed` can be dissolved together with the two commits above it, though not by itself, as the
  // reply above shows.
  EXPECT_EQ(actions({second, first, pushed})["canDissolve"], true);
}

TEST_F(RewriteCasesTest, HistoryActionsOnAnUnbornBranch) {
  // `second` still exists on the branch that was left, but the current branch has no history to
  // find it in.
  git_ok(clones.mine, {"checkout", "-q", "--orphan", "fresh"});
  const json reply = actions({second});
  EXPECT_EQ(reply["canDissolve"], false) << reply.dump();
  EXPECT_EQ(reply["checkoutDisabledReason"], nullptr) << reply.dump();
}

// --- LFS files of unpushed commits ---------------------------------------------

TEST_F(RewriteCasesTest, LfsFilesOfUnpushedCommitsTakeTheNewestWantedVersion) {
  const std::string older(64, 'a'), newer(64, 'b'), unwanted(64, 'c');
  // The three files follow different courses: both.fbx goes from `older` to `newer`, mixed.fbx
  // from `older` to `unwanted`, and gone.fbx keeps `older` until it is deleted. The sizes differ
  // for each version, so the reply shows which one was picked.
  clones.commit(clones.mine, {{"art/both.fbx", lfs_pointer(older, 10)}, {"art/mixed.fbx", lfs_pointer(older, 20)},
                              {"art/gone.fbx", lfs_pointer(older, 30)}},
                "older pointers");
  clones.commit(clones.mine, {{"art/both.fbx", lfs_pointer(newer, 11)}, {"art/mixed.fbx", lfs_pointer(unwanted, 21)}},
                "newer pointers");
  // After this commit the file is in neither the newest tree nor the working copy. It can be found
  // only by searching the earlier unpushed commits.
  git_ok(clones.mine, {"rm", "-q", "art/gone.fbx"});
  git_ok(clones.mine, {"commit", "-q", "-m", "gone"});
  std::string upper = "sha256:" + newer;
  // Starts at 7, the length of "sha256:", so the prefix stays in lower case and only the digits
  // change. The reply is still expected to carry the lower-case digest.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::vector<std::string> oids;
    json expected;
  };
  // In the first row both.fbx matches `newer` with size 11, so its older version of size 10 is not
  // listed. The newest mixed.fbx is not wanted, so the lookup goes on to the older one of size 20.
  // The other rows fix how prefixes are read: an upper-case "SHA256:" matches nothing, while a
  // doubled "sha256:" still matches.
  const Case cases[] = {
      // Newest commit first; a path is listed with its first wanted version.
      {{older, upper}, json::array({{{"path", "art/both.fbx"}, {"oid", newer}, {"size", 11}},
                                    {{"path", "art/gone.fbx"}, {"oid", older}, {"size", 30}},
                                    {{"path", "art/mixed.fbx"}, {"oid", older}, {"size", 20}}})},
      {{"SHA256:" + newer}, json::array()},
      {{"sha256:sha256:" + unwanted}, json::array({{{"path", "art/mixed.fbx"}, {"oid", unwanted}, {"size", 21}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.oids).dump());
    EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", c.oids}})), c.expected);
  }
  git_ok(clones.mine, {"push", "-q", "origin", "HEAD:main"});
  git_ok(clones.mine, {"fetch", "-q", "origin"});
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", git_args({{"oids", {older, newer}}})), json::array())
      << "nothing is unpushed";
}

// --- checkout stash files -----------------------------------------------------

TEST_F(RewriteCasesTest, CheckoutStashFilesWaitsForTheStateToLoad) {
  write_file(clones.mine / "a.txt", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-q", "-m", "s"});
  set_loading(true);
  expect_loading_refusal("checkout_stash_files", git_args({{"index", 0}, {"paths", {"a.txt"}}}));
  EXPECT_EQ(count_events("op:started"), 1u);
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "a\n") << "git never took the file out";
}

TEST_F(RewriteCasesTest, CheckoutOfAStashThatDoesNotExistPublishesNothing) {
  write_file(clones.mine / "a.txt", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-q", "-m", "s"});
  // Counted here because opening the project may already have published state; the comparison
  // below is with this number, not with zero.
  const auto states = count_state_events();
  // There is one stash, at index 0, so git has nothing at index 4 and the command fails inside its
  // operation.
  const std::string text = h.error("checkout_stash_files", git_args({{"index", 4}, {"paths", {"a.txt"}}}));
  // With exceptions turned off, text that is not JSON gives a discarded value, and the assertion
  // below can print it.
  const auto refused = json::parse(text, nullptr, false);
  ASSERT_TRUE(refused.is_object()) << text;
  EXPECT_NE(refused.value("message", "").find("stash"), std::string::npos) << "git's own failure: " << text;
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(count_state_events(), states) << "no slice is published after git failed";
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "a\n");
}

TEST_F(RewriteCasesTest, CheckoutStashFilesKeepsAnUntrackedLocalFile) {
  // The second name lies in a folder with no tracked files. By default git status reports such a
  // folder as the single entry "newdir/", so a check that looks for the exact file name would miss
  // it.
  for (const char* name : {"x.txt", "newdir/x.txt"}) {
    SCOPED_TRACE(name);
    fs::create_directories((clones.mine / name).parent_path());
    write_file(clones.mine / name, "stashed\n");
    // A plain stash push leaves untracked files alone, so the file is staged first. The push then
    // takes it off the disk, and the one written afterwards is a new untracked file.
    git_ok(clones.mine, {"add", name});
    git_ok(clones.mine, {"stash", "push", "-q", "-m", "s"});
    write_file(clones.mine / name, "mine\n");
    const std::string text = h.error("checkout_stash_files", git_args({{"index", 0}, {"paths", {name}}}));
    EXPECT_NE(text.find("has local changes"), std::string::npos) << text;
    EXPECT_EQ(read_file(clones.mine / name), "mine\n");
    fs::remove(clones.mine / name);
  }
  // Local changes are found before the operation begins, unlike the refusal while loading, which
  // gives a started and a failed event.
  EXPECT_EQ(count_events("op:started"), 0u);
}

// A folder named as a path would take every file below it out of the stash's
// commit, so a local change to any of them counts, however the path is spelt.
TEST_F(RewriteCasesTest, CheckoutStashFilesOfAFolderKeepsLocalChangesBelowIt) {
  clones.commit(clones.mine, {{"art/a.txt", "a\n"}, {"art/b.txt", "b\n"}}, "art");
  write_file(clones.mine / "art" / "a.txt", "stashed a\n");
  git_ok(clones.mine, {"stash", "push", "-q", "-m", "s"});
  // b.txt is not among the stashed changes, but a stash commit holds the whole tree. Taking "art"
  // out of it would put the committed b.txt over this edit.
  write_file(clones.mine / "art" / "b.txt", "local b\n");
  for (const char* path : {"art", "art/", "art//", "art//b.txt", "art/b.txt/"}) {
    SCOPED_TRACE(path);
    const std::string text = h.error("checkout_stash_files", git_args({{"index", 0}, {"paths", {path}}}));
    EXPECT_NE(text.find("has local changes"), std::string::npos) << text;
    EXPECT_EQ(read_file(clones.mine / "art" / "b.txt"), "local b\n");
    // a.txt has no local change and could have been taken out. It keeps its committed text because
    // the refusal covers the whole request.
    EXPECT_EQ(read_file(clones.mine / "art" / "a.txt"), "a\n");
  }
  EXPECT_EQ(count_events("op:started"), 0u);
}

TEST_F(RewriteCasesTest, RemovingFilesFromUnpushedCommitsWaitsForTheStateToLoad) {
  set_loading(true);
  expect_loading_refusal("remove_files_from_unpushed_commits", git_args({{"paths", {"a.txt"}}}));
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), second);
  // Both files are still in the newest tree, so no commit was rewritten.
  EXPECT_EQ(git_line(clones.mine, {"ls-tree", "--name-only", "HEAD"}), "README.md\na.txt\nb.txt");
}

TEST_F(RewriteCasesTest, GitOnlyCommandsRefuseVosselProjectsAndBadArguments) {
  struct Case {
    const char* command;
    json args;
    std::string expected;  // the whole text, or the part that must appear
    bool whole;
  };
  const json vossel = kVosselProject;
  // The first two rows hold valid arguments, so the project's kind alone refuses them. The third
  // names a nested repository and gets the sentence about submodules instead of the git-only text.
  // The others leave out or spoil one argument, and the error has to name it.
  const Case cases[] = {
      {"checkout_stash_files", {{"projectId", vossel}, {"index", 0}, {"paths", {"a.png"}}}, std::string(kGitOnlyText), true},
      {"lfs_files_in_unpushed_commits", {{"projectId", vossel}, {"oids", json::array()}}, std::string(kGitOnlyText), true},
      {"dissolve_commits", {{"projectId", vossel}, {"commitIds", {"r1"}}, {"repo", "libs/a"}},
       "Vossel projects have no submodules.", true},
      {"checkout_stash_files", {{"projectId", kGitProject}, {"index", 0}}, "paths", false},
      {"checkout_stash_files", {{"projectId", kGitProject}, {"index", -1}, {"paths", {"a.txt"}}}, "index", false},
      {"lfs_files_in_unpushed_commits", {{"projectId", kGitProject}}, "oids", false},
      {"dissolve_commits", {{"projectId", kGitProject}, {"commitIds", "abc"}}, "commitIds", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const std::string text = h.error(c.command, c.args);
    if (c.whole) EXPECT_EQ(text, c.expected);
    else EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
  EXPECT_EQ(count_events("op:started"), 0u);
}

}  // namespace rewrite_cases
}  // namespace tw2::commands::vcs::test
