/*
 * Tests how the revert command sorts selected changes into lists and carries them out. After
 * checking classify_vossel_revert alone, the tests run revert_files_operation, which loads the
 * changes state, picks the selected paths, asks for confirmation when there is something to
 * confirm and the caller did not skip it, and hands the paths to the Git hook or the Vossel
 * double. Git tests use a real repository mounted at sub/lib and rescan after touching files, so
 * that the loaded state matches the disk. The default hook only records paths; two tests switch to
 * the real action to check what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "bodies_fixture.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/operations/revert_operation.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;
using commands::PromptResponse;
using Entry = VosselOperations::ChangeEntry;

TEST(VosselRevertClassification, ListsByStatus) {
  // The two moves differ in their second flag. b.txt, with the flag off, is deleted and its old
  // path a.txt restored; moved.txt, with the flag on, is restored under its own name and old.txt
  // appears nowhere. other.txt is not selected and so lands in no list.
  const std::vector<Entry> entries{
      {"new.txt", std::nullopt, true, false, 2},   {"b.txt", "a.txt", false, false, 4},
      {"mod.txt", std::nullopt, false, false, 1},  {"moved.txt", "old.txt", false, true, 4},
      {"loose.txt", std::nullopt, false, false, 6}, {"other.txt", std::nullopt, false, false, 1}};
  auto lists = classify_vossel_revert(entries, {}, {"new.txt", "b.txt", "mod.txt", "moved.txt", "loose.txt"});
  ASSERT_TRUE(lists);
  // The second list is what gets deleted and the third what gets restored. new.txt, the one entry
  // with its first flag set, stands in the first list as well as in the second.
  EXPECT_EQ(*lists, (RevertLists{{"new.txt"}, {"new.txt", "b.txt", "loose.txt"}, {"a.txt", "mod.txt", "moved.txt"}}));
  // Selecting the old side of a recorded move reverts the move.
  auto by_old = classify_vossel_revert(entries, {{"a.txt", "b.txt"}}, {"a.txt"});
  ASSERT_TRUE(by_old);
  // The pair maps the old path to the new one, so choosing a.txt alone both deletes b.txt and
  // brings a.txt back.
  EXPECT_EQ(*by_old, (RevertLists{{}, {"b.txt"}, {"a.txt"}}));
  // A selected conflict fails before anything else, wherever it stands.
  auto conflicted = classify_vossel_revert({{"mod.txt", std::nullopt, false, false, 1},
                                            {"clash.txt", std::nullopt, false, false, 8}},
                                           {}, {"mod.txt", "clash.txt"});
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().code(), vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{}).code());
}

// A folder the engine lists beside its files has nothing of its own to
// restore: deleted or changed, its files carry the restore; new, it goes.
TEST(VosselRevertClassification, AFoldersOwnEntryIsNeverRestored) {
  // The trailing true marks a folder's own entry. Each folder is paired with a file inside it that
  // has the same status number, so any difference in the result comes from that mark.
  const std::vector<Entry> entries{{"d", std::nullopt, true, false, 3, true},
                                   {"d/x.txt", std::nullopt, false, false, 3},
                                   {"e", std::nullopt, false, false, 1, true},
                                   {"e/y.txt", std::nullopt, false, false, 1},
                                   {"n", std::nullopt, false, false, 6, true},
                                   {"n/z.txt", std::nullopt, false, false, 6}};
  auto lists = classify_vossel_revert(entries, {}, {"d", "d/x.txt", "e", "e/y.txt", "n", "n/z.txt"});
  ASSERT_TRUE(lists);
  // d stays in the first list because its first flag is set, e drops out altogether, and n is
  // deleted along with its file. Only files reach the third list.
  EXPECT_EQ(*lists, (RevertLists{{"d"}, {"n", "n/z.txt"}, {"d/x.txt", "e/y.txt"}}));
}

struct RevertTest : BodiesTest {
  fs::path nested;
  Strings git_reverted;
  void SetUp() override {
    nested = make_repo(tmp.path() / "lib");
    repos->add_git(kGitProject, "sub/lib", nested);
    // Questions go to the broker of the shared prompts object, where tests read them from asked
    // and queue replies in answers.
    repos->projects[kGitProject]["sub/lib"].git->set_prompt_broker(repos->prompts.broker);
    repos->add_vossel(kVosselProject);
    env.git_revert_files = [this](git_service::GitRepoService&, const Strings& paths, OperationContext&)
        -> std::expected<git::SubmoduleUpdateReport, vcs::VcsError> {
      git_reverted = paths;
      git::SubmoduleUpdateReport report;
      // The path is relative to the nested repository, so a test can see whether the operation
      // puts the mount path in front of it.
      report.detached = {"x"};
      return report;
    };
  }
  // The revert goes through the service's own action on the real repository.
  void use_the_real_git_revert() {
    // This replaces the recording hook, so git_reverted stays empty afterwards; tests that use it
    // must look at the files instead.
    env.git_revert_files = [](git_service::GitRepoService& service, const Strings& paths, OperationContext&)
        -> std::expected<git::SubmoduleUpdateReport, vcs::VcsError> {
      auto reverted = git_service::revert_files_action(service, {}, paths);
      if (!reverted) return std::unexpected(std::move(reverted.error()));
      return git::SubmoduleUpdateReport{};
    };
  }
  RevertFilesArgs args(CommitSelection selection, bool skip = false, std::string project = kGitProject) {
    RevertFilesArgs a;
    a.project_id = std::move(project);
    a.selection = std::move(selection);
    a.skip_confirm = skip;
    // The check reads a.project_id because project has already been moved from. Only the Git
    // project has a nested repository to name.
    if (a.project_id == kGitProject) a.repo = "sub/lib";
    return a;
  }
};

TEST_F(RevertTest, AGitRevertAsksThenRevertsTheSelectedChangedFiles) {
  write_file(nested / "README.md", "changed\n");
  write_file(nested / "docs/a.txt", "new\n");
  // The operation selects from the changes state, so the files just written have to be in it
  // before the call.
  ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject]["sub/lib"].git, {}));
  // No answer is queued, which the operation treats as a refusal: the error is JSON with the
  // category cancelled, and no operation event is sent.
  auto declined = revert_files_operation(env, args(SelectionPaths{{"sub/lib/docs"}}));
  ASSERT_FALSE(declined);
  EXPECT_EQ(nlohmann::json::parse(declined.error())["category"], "cancelled");
  EXPECT_TRUE(op_events().empty());
  const auto& q = std::get<commands::prompts::RevertConfirm>(repos->prompts.asked.at(0));
  EXPECT_EQ(q.title, "Revert Files");
  EXPECT_EQ(q.description, "This cannot be undone.");
  EXPECT_FALSE(q.only_submodules);

  repos->prompts.answers = {PromptResponse::Continue};
  auto report = revert_files_operation(env, args(SelectionPaths{{"sub/lib/docs"}}));
  ASSERT_TRUE(report) << report.error();
  // README.md has changed too but lies outside the chosen folder, so it is not handed over.
  EXPECT_EQ(git_reverted, Strings{"docs/a.txt"});
  // The hook's x comes back as sub/lib/x, a project path, while the scope refresh checked below
  // gets paths relative to the nested repository.
  EXPECT_EQ(report->detached, Strings{"sub/lib/x"});
  EXPECT_EQ(started_payload()["title"], "lib: Revert Files");
  EXPECT_EQ(started_payload()["cancelable"], true);
  EXPECT_EQ(repos->reconciled, 1);
  EXPECT_EQ(repos->scope_refreshes, (std::vector<Strings>{{"docs/a.txt"}}));
}

TEST_F(RevertTest, AnEmptyGitSelectionAsksNothingAndStillRuns) {
  // No change matches this path, so there is nothing to confirm even though confirmation was not
  // skipped. The operation still runs and succeeds with an empty list.
  auto report = revert_files_operation(env, args(SelectionPaths{{"sub/lib/nothing"}}));
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(repos->prompts.asked.empty());
  EXPECT_TRUE(git_reverted.empty());
  env.git_revert_files = nullptr;
  // Confirmation is skipped so that the missing hook is reached. The text is searched for rather
  // than compared, since it may be only a part of the error.
  EXPECT_NE(revert_files_operation(env, args(SelectionAll{}, true)).error().find(kNoGitRevertText),
            std::string::npos);
}

// A changes state that cannot be loaded ends the command with the loader's
// own text, before any question or operation.
TEST_F(RevertTest, AStateThatCannotBeLoadedAnswersTheLoadersText) {
  vossel->fail_loaded = vcs::VcsError::internal("changes unavailable after load");
  auto vossel_answer = revert_files_operation(env, args(SelectionAll{}, false, kVosselProject));
  ASSERT_FALSE(vossel_answer);
  EXPECT_EQ(vossel_answer.error(), "changes unavailable after load");

  // Without its .git folder the repository's state can no longer be loaded. The loader is then
  // called directly to obtain the text the operation must have passed on.
  fs::remove_all(nested / ".git");
  auto& service = *repos->projects[kGitProject]["sub/lib"].git;
  auto git_answer = revert_files_operation(env, args(SelectionAll{}));
  ASSERT_FALSE(git_answer);
  auto loaded = projects::get_or_load_changes_state(service);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(git_answer.error(), loaded.error().display());
  EXPECT_TRUE(repos->prompts.asked.empty());
  EXPECT_TRUE(op_events().empty());
}

// Each submodule row says what the revert does to it: a new one is removed, a
// moved one is reset to the short id of the commit the parent records.
TEST_F(RevertTest, TheQuestionTellsWhatHappensToEachSubmodule) {
  const fs::path dep = make_repo(tmp.path() / "dep");
  git_ok(nested, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dep.string(), "libs/dep"});
  commit_all(nested, "a submodule");
  // This has to be read before the submodule gets its new commit, because the question must name
  // the commit the parent still records.
  const std::string recorded = git_line(nested / "libs/dep", {"rev-parse", "HEAD"});
  write_file(nested / "libs/dep/README.md", "moved on\n");
  commit_all(nested / "libs/dep", "new version");
  // This submodule is added but never committed in the parent, so a revert removes it and its row
  // carries no commit.
  git_ok(nested, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dep.string(), "libs/fresh"});
  ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject]["sub/lib"].git, {}));
  // The call is refused for lack of an answer, which is enough here: only the question it asked is
  // examined.
  ASSERT_FALSE(revert_files_operation(env, args(SelectionPaths{{"sub/lib/libs"}})));
  ASSERT_EQ(repos->prompts.asked.size(), 1u);
  const auto& q = std::get<commands::prompts::RevertConfirm>(repos->prompts.asked[0]);
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
  std::vector<Row> rows;
  for (const auto& r : q.submodules) rows.emplace_back(r.path, r.name, r.action, r.commit);
  EXPECT_EQ(rows, (std::vector<Row>{{"libs/dep", "dep", "reset", recorded.substr(0, 7)},
                                    {"libs/fresh", "fresh", "remove", std::nullopt}}));
  // Adding the submodules also changes .gitmodules, but that file sits at the top of the
  // repository, outside the chosen libs folder, so the selection holds submodules alone.
  EXPECT_TRUE(q.only_submodules);
  EXPECT_TRUE(git_reverted.empty());
}

// With versions hidden, a submodule's new commit that the user never saw
// survives a revert of everything; choosing the submodule still resets it.
TEST_F(RevertTest, HiddenVersionChangesStayUnlessChosen) {
  const fs::path dep = make_repo(tmp.path() / "dep");
  git_ok(nested, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dep.string(), "libs/dep"});
  commit_all(nested, "a submodule");
  const std::string recorded = git_line(nested / "libs/dep", {"rev-parse", "HEAD"});
  use_the_real_git_revert();
  struct Case {
    const char* name;
    CommitSelection selection;
    bool submodule_reset;
  };
  // Both cases revert README.md, which proves that the revert ran. They differ in whether the
  // submodule is covered by a chosen path, here through its parent folder libs.
  const Case cases[] = {{"all", SelectionAll{}, false},
                        {"the submodule's folder chosen", SelectionPaths{{"sub/lib/libs", "sub/lib/README.md"}}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset that closes each pass puts this file back, so the same text is a change again in
    // the next pass and gives the commit something to record.
    write_file(nested / "libs/dep/README.md", "moved on\n");
    const std::string moved = commit_all(nested / "libs/dep", "new version");
    write_file(nested / "README.md", "changed\n");
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject]["sub/lib"].git, {}));
    auto a = args(c.selection, true);
    a.hide_versions = true;
    auto report = revert_files_operation(env, a);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(read_file(nested / "README.md"), "hello\n");
    EXPECT_EQ(git_line(nested / "libs/dep", {"rev-parse", "HEAD"}), c.submodule_reset ? recorded : moved);
    // Back to the recorded commit on the submodule's branch, so the next new
    // version is on a branch as a user's would be (a commit on no branch
    // blocks the revert's reset).
    git_ok(nested / "libs/dep", {"reset", "-q", "--hard", recorded});
  }
}

// Reverting everything while the changes list is filtered throws away only
// the changes the filter admits; those filtered out of view stay.
TEST_F(RevertTest, AFilteredRevertOfEverythingKeepsTheChangesOutOfView) {
  for (const char* f : {"art/a.psd", "docs/b.psd", "docs/c.txt"}) write_file(nested / f, "kept\n");
  commit_all(nested, "files");
  use_the_real_git_revert();
  struct Case {
    const char* name;
    CommitSelection selection;
    Strings reverted;
  };
  // The second part of SelectionAll is the filter text. PSD admits docs/b.psd despite the
  // different case, while art/a.psd matches as well but is held back by the excluded folder. An
  // empty filter admits everything that is not excluded.
  const Case cases[] = {
      {"filter and an excluded folder", SelectionAll{{"sub/lib/art"}, "PSD"}, {"docs/b.psd"}},
      {"a filter that admits nothing", SelectionAll{{}, "nothing"}, {}},
      {"an empty filter", SelectionAll{{"sub/lib/art"}, ""}, {"docs/b.psd", "docs/c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pass starts with all three files changed; otherwise files reverted earlier would
    // already read as kept and prove nothing.
    for (const char* f : {"art/a.psd", "docs/b.psd", "docs/c.txt"}) write_file(nested / f, "changed\n");
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject]["sub/lib"].git, {}));
    auto report = revert_files_operation(env, args(c.selection, true));
    ASSERT_TRUE(report) << report.error();
    for (const char* f : {"art/a.psd", "docs/b.psd", "docs/c.txt"}) {
      const bool reverted = std::find(c.reverted.begin(), c.reverted.end(), f) != c.reverted.end();
      // Both directions are checked: a file that should be reverted reads kept again, and one out
      // of view must still hold its change.
      EXPECT_EQ(read_file(nested / f), reverted ? "kept\n" : "changed\n") << f;
    }
  }
}

TEST_F(RevertTest, AVosselRevertClassifiesAndPublishes) {
  vossel->paths = {};
  auto empty = revert_files_operation(env, args(SelectionAll{}, false, kVosselProject));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(repos->prompts.asked.empty());
  // The engine is called even with nothing to revert, receiving three empty lists, and the slices
  // are still published after it.
  EXPECT_EQ(vossel->reverted, (std::vector<Strings>{{}, {}, {}}));
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/tree"}));
  EXPECT_EQ(started_payload()["cancelable"], false);

  vossel->paths = {"new.exr"};
  vossel->changes = {{"new.exr", std::nullopt, true, false, 2}};
  ASSERT_TRUE(revert_files_operation(env, args(SelectionAll{}, true, kVosselProject)));
  // A single new file fills the first and second lists and leaves the third empty. The lists of
  // the earlier call are gone, so reverted describes the latest call alone.
  EXPECT_EQ(vossel->reverted, (std::vector<Strings>{{"new.exr"}, {"new.exr"}, {}}));
  EXPECT_TRUE(repos->prompts.asked.empty());
}

// Everything the changes list shows is reverted, ignored files among them,
// even where a commit would leave them out (`paths` is the commit's answer).
TEST_F(RevertTest, AVosselRevertOfEverythingTakesTheListedIgnoredFiles) {
  vossel->paths = {"shot.exr"};
  // cache.tmp is missing from paths yet must be reverted, which shows that the selection starts
  // from the listed changes. new.exr is listed too but excluded by the call.
  vossel->changes = {{"cache.tmp", std::nullopt, false, false, 7},
                     {"shot.exr", std::nullopt, false, false, 1},
                     {"new.exr", std::nullopt, false, false, 6}};
  ASSERT_TRUE(revert_files_operation(env, args(SelectionAll{{"new.exr"}}, true, kVosselProject)));
  EXPECT_EQ(vossel->reverted, (std::vector<Strings>{{}, {}, {"cache.tmp", "shot.exr"}}));
}

// A new folder the engine lists as a change of its own goes with its files
// when all of them are reverted, and stays when one inside is kept.
TEST_F(RevertTest, AVosselRevertTakesANewFolderWithAllItsFiles) {
  std::vector<git::TreePathRecord> records;
  for (const char* p : {"fresh", "fresh/deep", "fresh/x.txt", "fresh/deep/y.txt"}) {
    git::TreePathRecord r;
    r.path = p;
    r.name = fs::path(p).filename().string();
    // The names are chosen so that an extension tells files from folders: fresh and fresh/deep
    // become directories, the two .txt paths files.
    r.kind = fs::path(p).has_extension() ? git::TreeNodeKind::File : git::TreeNodeKind::Directory;
    r.status = git_service::NodeStatus::Untracked;
    // The engine's changes and the listed tree must hold the same paths, since the tree tells
    // which entries are folders and what lies inside them.
    vossel->changes.push_back({p, std::nullopt, false, false, 6});
    records.push_back(std::move(r));
  }
  git_service::ChangesState listed;
  listed.tree = git_service::arena_tree_build_from_paths(std::move(records));
  vossel->listed = listed;
  struct Case {
    const char* name;
    CommitSelection selection;
    // Keeping fresh/deep/y.txt also keeps fresh/deep and fresh, because both contain it, so only
    // fresh/x.txt is deleted. Choosing fresh/deep takes that folder and its file but leaves its
    // parent.
    Strings deleted;
  } cases[] = {
      {"everything", SelectionAll{}, {"fresh", "fresh/deep", "fresh/x.txt", "fresh/deep/y.txt"}},
      {"the folder chosen", SelectionPaths{{"fresh/deep"}}, {"fresh/deep", "fresh/deep/y.txt"}},
      {"one file kept", SelectionAll{{"fresh/deep/y.txt"}}, {"fresh/x.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(revert_files_operation(env, args(c.selection, true, kVosselProject)));
    // Index 1 is the list of paths to delete. The order counts as well: it follows the order in
    // which the changes were listed.
    EXPECT_EQ(vossel->reverted.at(1), c.deleted);
  }
}

// With versions hidden, a version change the list does not show stays.
TEST_F(RevertTest, AVosselRevertHonoursHiddenVersions) {
  std::vector<git::TreePathRecord> records(2);
  records[0].path = records[0].name = "a.txt";
  records[1].path = "libs/dep";
  records[1].name = "dep";
  // This kind is what sets libs/dep apart as a version change. Its entry in changes below has the
  // same flags and status number as a.txt, so hiding versions has to rely on the listed tree.
  records[1].kind = git::TreeNodeKind::Submodule;
  git_service::ChangesState listed;
  listed.tree = git_service::arena_tree_build_from_paths(std::move(records));
  vossel->listed = listed;
  vossel->paths = {"a.txt", "libs/dep"};
  vossel->changes = {{"a.txt", std::nullopt, false, false, 1}, {"libs/dep", std::nullopt, false, false, 1}};
  for (const bool hide : {true, false}) {
    SCOPED_TRACE(hide);
    auto a = args(SelectionAll{}, true, kVosselProject);
    a.hide_versions = hide;
    ASSERT_TRUE(revert_files_operation(env, a));
    // Index 2 is the list of paths to restore. With hide on, libs/dep is left out of it; with hide
    // off, the same data yields both paths.
    EXPECT_EQ(vossel->reverted.at(2), hide ? Strings{"a.txt"} : (Strings{"a.txt", "libs/dep"}));
  }
}

}  // namespace
}  // namespace tw2::operations::test
