// Aborting and continuing interrupted merges and rebases on real
// repositories, with the merge store following.
#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/commands/merge/in_progress_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Drives abort and continue on a clone with an interrupted operation. Tests usually seed the merge
// store by hand, because the git commands that start the operation do not write it.
class InProgressCommands : public VcsCommandTest {
 protected:
  InProgressCommands() { merge::install_in_progress_commands(h.dispatcher(), env); }
  fs::path store_path() { return clones.mine / ".git" / "tarnwick" / "merge-store.json"; }
  // Leaves our clone on the base commit while origin/main is one commit ahead with `theirs`. A
  // test then adds its own commit to make the two sides diverge.
  void base_and_theirs(std::initializer_list<std::pair<std::string_view, std::string_view>> theirs) {
    clones.commit(clones.mine, {{"a.txt", "base\n"}, {"b.txt", "base\n"}}, "base");
    git_ok(clones.mine, {"push", "-q", "origin", "main"});
    git_ok(clones.theirs, {"pull", "-q"});
    clones.incoming(theirs, "theirs");
  }
  // The blob texts are not real object ids. They only have to be non-empty, so that a test can
  // tell a kept entry from one reset to empty blobs. A failing assertion here leaves this helper
  // but not the test that called it.
  void write_store(git::InProgressOp op, std::vector<std::string> paths) {
    merge_store::StoreFile s;
    s.in_progress = std::move(op);
    for (auto& p : paths) s.conflict_set[p] = git::ResolvedBlobs{"1", "2", "3"};
    s.side_revs = git::ConflictSideRevs{"o", "t"};
    ASSERT_TRUE(merge_store::write_store_file(store_path(), s));
  }
};

// The store claims a stale conflict that the repository does not have. Abort still succeeds and
// removes the file, and a null `probePaths` is accepted like a missing one.
TEST_F(InProgressCommands, AbortWithNothingInProgressClearsAStaleStore) {
  write_store(git::in_progress_ops::Stale{{"x"}}, {"x"});
  EXPECT_TRUE(h.ok("abort_in_progress", git_args({{"probePaths", nullptr}})).is_null());
  EXPECT_FALSE(fs::exists(store_path()));
}

// Continue is called twice on the same merge: first with a.txt unmerged, then with it settled.
TEST_F(InProgressCommands, ContinueNeedsResolvedConflictsThenFinishesTheMerge) {
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  write_store(git::in_progress_ops::Merge{"origin/main", "main", {"a.txt"}}, {"a.txt"});

  EXPECT_EQ(h.ok("continue_in_progress", git_args()), json({{"type", "StillConflicted"}, {"conflict_paths", {"a.txt"}}}));
  // An answer of StillConflicted changes nothing, so the store has to survive it.
  EXPECT_TRUE(fs::exists(store_path()));
  // The conflict is settled with plain git here, not with take_side: continue goes by the index,
  // whoever changed it.
  write_file(clones.mine / "a.txt", "both\n");
  git_ok(clones.mine, {"add", "a.txt"});
  EXPECT_EQ(h.ok("continue_in_progress", git_args()), json({{"type", "Done"}}));
  EXPECT_FALSE(fs::exists(store_path()));
  // Exactly one commit with two parents shows that the merge was really concluded, and not
  // replaced by an ordinary commit.
  EXPECT_EQ(git_line(clones.mine, {"rev-list", "--count", "--merges", "HEAD"}), "1");
}

// git's own post-commit hook spoils the index once the merge commit is made:
// the merge stands and the store goes, but the answer is no plain success.
TEST_F(InProgressCommands, AFinishedMergeWhoseViewCannotBeRefreshedSaysSo) {
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  write_store(git::in_progress_ops::Merge{"origin/main", "main", {"a.txt"}}, {"a.txt"});
  write_file(clones.mine / "a.txt", "both\n");
  git_ok(clones.mine, {"add", "a.txt"});
  // git runs post-commit after the commit exists, so the hook cannot stop the merge; it only ruins
  // the index that the refresh reads next.
  const fs::path hook = clones.mine / ".git" / "hooks" / "post-commit";
  write_file(hook, "#!/bin/sh\necho broken > .git/index\n");
  // git skips a hook that is not executable. The bits are added to those the file already has.
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_TRUE(h.error("continue_in_progress", git_args())
                  .starts_with("The operation went on, but the repository view could not be refreshed: "));
  EXPECT_FALSE(fs::exists(store_path()));
  // The error is about the view alone: the merge commit is in the history all the same.
  EXPECT_EQ(git_line(clones.mine, {"rev-list", "--count", "--merges", "HEAD"}), "1");
}

// Checks the three things an abort has to restore: our text in a.txt, no MERGE_HEAD, and no store.
TEST_F(InProgressCommands, AbortCancelsAConflictedMerge) {
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  write_store(git::in_progress_ops::Merge{"origin/main", "main", {"a.txt"}}, {"a.txt"});
  EXPECT_TRUE(h.ok("abort_in_progress", git_args()).is_null());
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
  EXPECT_FALSE(fs::exists(store_path()));
}

// Two commits are replayed, each with its own conflict: "mine a" stops on a.txt and, once
// continued, "mine b" stops on b.txt.
TEST_F(InProgressCommands, ARebaseThatStopsAgainListsExactlyTheNewConflicts) {
  base_and_theirs({{"a.txt", "theirs\n"}, {"b.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine a");
  clones.commit(clones.mine, {{"b.txt", "mine\n"}}, "mine b");
  EXPECT_FALSE(git_run(clones.mine, {"rebase", "-q", "origin/main"}));
  const git::InProgressOp op = git::in_progress_ops::Rebase{"main", "origin/main", "mine a", 1, 2, {"a.txt"}};
  write_store(op, {"a.txt"});
  write_file(clones.mine / "a.txt", "resolved\n");
  git_ok(clones.mine, {"add", "a.txt"});
  EXPECT_EQ(h.ok("continue_in_progress", git_args()), json({{"type", "NewConflicts"}, {"conflict_paths", {"b.txt"}}}));
  auto s = merge_store::read_store_file(store_path());
  ASSERT_TRUE(s);
  // The set is replaced and not added to: a.txt was settled and leaves, and b.txt enters with
  // empty blobs because nothing has resolved it yet.
  EXPECT_EQ(s->conflict_set.size(), 1u);
  EXPECT_EQ(s->conflict_set.at("b.txt"), git::ResolvedBlobs{});
  // The operation and the side revisions stay exactly as they were seeded; continuing rewrites
  // only the conflict set.
  EXPECT_EQ(s->in_progress, op);
  EXPECT_EQ(s->side_revs, (git::ConflictSideRevs{"o", "t"}));
  // The second stop is a normal interrupted rebase, so it can still be aborted.
  EXPECT_TRUE(h.ok("abort_in_progress", git_args()).is_null());
}

// git names the conflicted files in bytes; the reply names them in text, so
// a conflict on a Latin-1 name still gets its answer.
TEST_F(InProgressCommands, ConflictPathsThatAreNotUtf8StillReply) {
  // The byte E9 followed by a dot is not valid UTF-8, and JSON text cannot carry it as it is.
  const std::string latin1 = "caf\xE9.txt";
  base_and_theirs({{latin1, "theirs\n"}});
  clones.commit(clones.mine, {{latin1, "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  const auto reply = h.call("continue_in_progress", git_args());
  // The failure message dumps with the replacing handler, because the default one throws on
  // invalid UTF-8 and would hide the real failure.
  ASSERT_TRUE(reply.ok) << reply.value.dump(-1, ' ', false, json::error_handler_t::replace);
  EXPECT_TRUE(dispatch::reply_json_text(reply.sent));
  EXPECT_EQ(reply.sent.value("type", ""), "StillConflicted");
  const auto paths = reply.sent.value("conflict_paths", std::vector<std::string>{});
  // The single bad byte turns into the replacement character U+FFFD, whose UTF-8 form is EF BF BD;
  // the rest of the name is kept.
  EXPECT_EQ(paths, std::vector<std::string>{"caf\xEF\xBF\xBD.txt"});
  // Reporting the conflict must not end the merge.
  EXPECT_TRUE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
}

TEST_F(InProgressCommands, Refusals) {
  // The same refusal comes in two shapes: abort replies a JSON object with a type and a message,
  // continue replies the bare text.
  EXPECT_EQ(json::parse(h.error("abort_in_progress", {{"projectId", kVosselProject}, {"repo", "sub"}})),
            json({{"type", "other"}, {"message", "Vossel projects have no submodules."}}));
  EXPECT_EQ(h.error("continue_in_progress", {{"projectId", kVosselProject}, {"repo", "sub"}}),
            "Vossel projects have no submodules.");
  EXPECT_EQ(json::parse(h.error("abort_in_progress", {{"projectId", kVosselProject}}))["type"], "other");
  EXPECT_NE(h.error("continue_in_progress", git_args({{"probePaths", "x"}})).find("probePaths"), std::string::npos);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// One row of the table below: a label for the trace, the command that must stop, and the entry by
// which the test knows that git is in the middle of it.
struct InterruptedKind {
  const char* name;
  std::vector<std::string> start;  // the git run that stops on a.txt's conflict
  const char* state;               // what git keeps in .git while it stands
};

// Each kind of interrupted operation is cancelled back to where it began, and
// finished once its conflict is settled; the store goes with either end.
TEST_F(InProgressCommands, MergeRebaseCherryPickAndRevertAreAbortedAndContinued) {
  // One incoming commit serves all the kinds. The id of our commit is kept so that every round can
  // start from it again.
  base_and_theirs({{"a.txt", "theirs\n"}});
  const std::string mine = clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  // rebase-merge is a folder and the other three are files; the existence check covers both. For
  // the revert, HEAD~1 is "mine" once "mine 2" lies on top: undoing it wants to turn "mine" back
  // into "base", but the file reads "mine 2", so git stops.
  const std::vector<InterruptedKind> kinds = {
      {"merge", {"merge", "-q", "origin/main"}, "MERGE_HEAD"},
      {"rebase", {"rebase", "-q", "origin/main"}, "rebase-merge"},
      {"cherry-pick", {"cherry-pick", "origin/main"}, "CHERRY_PICK_HEAD"},
      {"revert", {"revert", "--no-edit", "HEAD~1"}, "REVERT_HEAD"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Four kinds with two endings give eight rounds, abort first and then continue.
    for (const bool finish : {false, true}) {
      git_ok(clones.mine, {"reset", "-q", "--hard", mine});
      // The revert undoes the base commit's a.txt under mine's change of it.
      if (std::string_view(kind.name) == "revert") clones.commit(clones.mine, {{"a.txt", "mine 2\n"}}, "mine 2");
      // Taken after the extra commit of the revert case, so that it is the point the abort has to
      // return to.
      const auto before = git_line(clones.mine, {"rev-parse", "HEAD"});
      ASSERT_FALSE(git_run(clones.mine, kind.start));
      ASSERT_TRUE(fs::exists(clones.mine / ".git" / kind.state));
      // The store names a merge for every kind, even for a rebase or a revert. The outcomes below
      // therefore depend on what git has in progress, not on what the store says.
      write_store(git::in_progress_ops::Merge{"x", "main", {"a.txt"}}, {"a.txt"});
      if (!finish) {
        EXPECT_TRUE(h.ok("abort_in_progress", git_args()).is_null());
        EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), before);
        // Empty porcelain output means no staged, changed or untracked file is left behind.
        EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "");
      } else {
        write_file(clones.mine / "a.txt", "settled\n");
        git_ok(clones.mine, {"add", "a.txt"});
        EXPECT_EQ(h.ok("continue_in_progress", git_args()), json({{"type", "Done"}}));
        // Each finished kind moves HEAD, and the settled text must be in the commit itself, not
        // just in the working file.
        EXPECT_NE(git_line(clones.mine, {"rev-parse", "HEAD"}), before);
        EXPECT_EQ(git_line(clones.mine, {"show", "HEAD:a.txt"}), "settled");
      }
      EXPECT_FALSE(fs::exists(clones.mine / ".git" / kind.state));
      EXPECT_FALSE(fs::exists(store_path()));
    }
  }
}

// A store that cannot be written (its folder is a file) never fails the
// repository change that came first.
TEST_F(InProgressCommands, AStoreThatCannotBeWrittenNeverFailsTheAbort) {
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  ASSERT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  // The file takes the place of the store's folder, so there is no store to read or clear below
  // it.
  write_file(clones.mine / ".git" / "tarnwick", "not a folder\n");
  EXPECT_TRUE(h.ok("abort_in_progress", git_args()).is_null());
  EXPECT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
  // The abort does not remove the obstacle to make room for a store.
  EXPECT_EQ(read_file(clones.mine / ".git" / "tarnwick"), "not a folder\n");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// While another operation of the project runs, the merge being settled is
// left as it stands: no side taken, nothing aborted or continued.
TEST_F(InProgressCommands, AnotherRunningOperationLeavesTheMergeAlone) {
  // The fixture installs only the in-progress commands, and two of the four cases need the
  // conflict commands.
  merge::install_conflict_commands(h.dispatcher(), env);
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  ASSERT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  // The text with git's conflict markers, kept to show later that no command rewrote the file.
  const auto conflicted = read_file(clones.mine / "a.txt");
  // Begun directly in the registry under the same project id, so the project counts as busy
  // without any real work running. "Sync" is the label the refusals must quote.
  auto running = h.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", kGitProject, "Game"));
  ASSERT_TRUE(running) << running.error();
  const std::vector<std::pair<const char*, json>> cases = {
      {"take_side", {{"paths", {"a.txt"}}, {"side", "Current"}}},
      {"mark_unresolved", {{"paths", {"a.txt"}}}},
      {"abort_in_progress", json::object()},
      {"continue_in_progress", json::object()},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    const auto text = h.error(command, git_args(args));
    EXPECT_NE(text.find("Another operation is running in this project (Sync)."), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(read_file(clones.mine / "a.txt"), conflicted);
    // After each refusal a.txt is still unmerged, so the next case meets the same state.
    EXPECT_NE(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "");
  }
  // Ends the operation, which would otherwise stay registered as running.
  h.operations->finish((*running)->id);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// A submodule's own merge settled through the commands: paths cross the
// interface project-relative, its store keeps them repository-relative.
class NestedInProgress : public ::testing::Test {
 protected:
  // Builds its own environment and registers the project by hand, since it does not derive from
  // the clone-based fixture.
  NestedInProgress() : nested(git::test::make_nested_project(tmp.path())) {
    env = make_vcs_command_env(h.context, h.operations);
    install_vcs_commands(h.dispatcher(), env);
    merge::install_in_progress_commands(h.dispatcher(), env);
    merge::install_conflict_commands(h.dispatcher(), env);
    auto p = std::make_shared<OpenProject>();
    p->id = kGitProject;
    p->root = nested.work;
    p->kind = ProjectKind::Git;
    p->name = "Game";
    p->git_handles = new_handles();
    h.context.registry->insert_if_absent(p);
  }
  // This body runs before any member is destroyed, so the harness is joined while the environment
  // and the folders still exist.
  ~NestedInProgress() override { h.join(); }
  // Addresses a call to the submodule; the project and repository set here win over the same keys
  // in `extra`.
  json mid_args(json extra = json::object()) {
    extra["projectId"] = kGitProject;
    extra["repo"] = "libs/mid";
    return extra;
  }

  // Members are initialised in this order and `nested` is built inside `tmp`, so `tmp` has to come
  // first. Destruction runs the other way, which removes the folder last.
  git::test::TempDir tmp;
  git::test::NestedProject nested;
  testing::CommandHarness h;
  std::shared_ptr<VcsCommandEnv> env;
};

TEST_F(NestedInProgress, ASubmodulesMergeIsSettledWithProjectRelativePaths) {
  const fs::path mid = nested.mid();
  git_ok(mid, {"checkout", "-q", "-b", "theirs"});
  write_file(mid / "mid.txt", "theirs\n");
  commit_all(mid, "theirs");
  // HEAD~1 is the commit before "theirs", so both branches change mid.txt from the same base and
  // the merge must conflict.
  git_ok(mid, {"checkout", "-q", "-b", "ours", "HEAD~1"});
  write_file(mid / "mid.txt", "ours\n");
  commit_all(mid, "ours");
  ASSERT_FALSE(git_run(mid, {"merge", "-q", "theirs"}));
  // A submodule's git folder need not lie in its working tree, so git is asked for it. The output
  // ends in a newline, which is dropped before the path is built.
  std::string git_dir = git_ok(mid, {"rev-parse", "--absolute-git-dir"});
  git_dir.pop_back();
  const fs::path store_file = fs::path(git_dir) / "tarnwick" / "merge-store.json";
  merge_store::StoreFile seeded;
  // Seeded with the bare name mid.txt, the form the store keeps for a submodule.
  seeded.in_progress = git::in_progress_ops::Merge{"theirs", "ours", {"mid.txt"}};
  seeded.conflict_set["mid.txt"] = {};
  ASSERT_TRUE(merge_store::write_store_file(store_file, seeded));

  // The stored and reported mid.txt leaves the command as libs/mid/mid.txt.
  EXPECT_EQ(h.ok("continue_in_progress", mid_args()),
            json({{"type", "StillConflicted"}, {"conflict_paths", {"libs/mid/mid.txt"}}}));
  // A path of the project that lies outside the named submodule is refused, not cut down to a file
  // of the same name.
  EXPECT_NE(h.error("take_side", mid_args({{"paths", {"libs/other/mid.txt"}}, {"side", "Current"}})).find("is not inside"),
            std::string::npos);
  h.ok("take_side", mid_args({{"paths", {"libs/mid/mid.txt"}}, {"side", "Current"}}));
  EXPECT_EQ(read_file(mid / "mid.txt"), "ours\n");
  auto stored = merge_store::read_store_file(store_file);
  ASSERT_TRUE(stored);
  // The way in strips what the way out added: the argument libs/mid/mid.txt is stored under
  // mid.txt, with no second entry under the long name.
  EXPECT_TRUE(stored->conflict_set.contains("mid.txt"));
  EXPECT_FALSE(stored->conflict_set.contains("libs/mid/mid.txt"));

  // Taking the side was enough to settle the index, so continue can finish without a `git add` in
  // between.
  EXPECT_EQ(h.ok("continue_in_progress", mid_args()), json({{"type", "Done"}}));
  EXPECT_FALSE(fs::exists(store_file));
  EXPECT_EQ(git_line(mid, {"rev-list", "--count", "--merges", "HEAD"}), "1");
}

// While another operation runs, that is the refusal, also for a path
// outside the submodule.
TEST_F(NestedInProgress, ARunningOperationIsNamedBeforeThePaths) {
  // When the project is idle these paths fail with "is not inside". Here the running operation
  // must be named instead, so that check has to come first.
  auto running = h.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", kGitProject, "Game"));
  ASSERT_TRUE(running) << running.error();
  const std::pair<const char*, json> calls[] = {
      {"take_side", mid_args({{"paths", {"libs/other/mid.txt"}}, {"side", "Current"}})},
      {"mark_unresolved", mid_args({{"paths", {"libs/other/mid.txt"}}})},
  };
  for (const auto& [command, args] : calls) {
    const auto text = h.error(command, args);
    EXPECT_NE(text.find("Another operation is running in this project (Sync)."), std::string::npos)
        << command << ": " << text;
  }
  h.operations->finish((*running)->id);
}

// A root merge whose two sides moved the submodule to different commits: the
// side taken moves the submodule's checkout, and its own state follows at once.
TEST_F(NestedInProgress, TakingASideOfASubmoduleRefreshesThatSubmodule) {
  const fs::path work = nested.work, mid = nested.mid();
  // Makes a commit in the submodule on a new branch and records it in the root's current branch.
  // The start is passed in because switching the root's branch does not by default move the
  // submodule's checkout.
  auto move_mid = [&](const char* branch, const char* from, const char* text) {
    git_ok(mid, {"checkout", "-q", "-b", branch, from});
    write_file(mid / "mid.txt", text);
    commit_all(mid, branch);
    git_ok(work, {"add", "libs/mid"});
    git_ok(work, {"commit", "-q", "-m", branch});
  };
  const std::string base = git_line(mid, {"rev-parse", "HEAD"});
  git_ok(work, {"checkout", "-q", "-b", "with-x"});
  move_mid("x", base.c_str(), "x\n");
  const std::string x = git_line(mid, {"rev-parse", "HEAD"});
  git_ok(work, {"checkout", "-q", "-b", "with-y", "main"});
  // x and y both start at `base` and neither contains the other, so git cannot fast-forward the
  // submodule and the root merge stops on libs/mid.
  move_mid("y", base.c_str(), "y\n");
  ASSERT_FALSE(git_run(work, {"merge", "-q", "with-x"}));

  // The branch list the submodule's state holds, as the front end is shown it.
  auto mid_service = resolve_project_repo(*env, kGitProject, std::string("libs/mid"));
  ASSERT_TRUE(mid_service && mid_service->git);
  ASSERT_TRUE(git_service::refresh_branches(*mid_service->git));
  // An empty string means that no branch is marked as current, or that no branch list could be
  // read.
  auto current_of_mid = [&] {
    for (const auto& b : mid_service->git->state().branches.read().value_or(std::vector<git::BranchInfo>{}))
      if (b.is_current) return b.name;
    return std::string();
  };
  ASSERT_EQ(current_of_mid(), "y");
  // Events from before the command are left out by position, as the refresh above may have sent
  // some of the same name.
  const std::size_t before = h.events().size();
  // No "repo" is given: libs/mid is a path of the root here, the submodule entry itself. The
  // incoming side is with-x, so the checkout must end at x.
  h.ok("take_side", {{"projectId", kGitProject}, {"paths", {"libs/mid"}}, {"side", "Incoming"}});
  EXPECT_EQ(git_line(mid, {"rev-parse", "HEAD"}), x);

  bool mid_branches = false;
  const auto events = h.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].name == "vcs://state/branches" && events[i].payload.value("repo", "") == "libs/mid")
      mid_branches = true;
  EXPECT_TRUE(mid_branches);
  // The handle was taken before the command, so this reads the state that the command itself has
  // refreshed.
  EXPECT_NE(current_of_mid(), "y");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// An edit of a file the merge brought in stands in the way of git's abort:
// the reply says so, and the edit, the merge and its store stay.
TEST_F(InProgressCommands, AnAbortThatWouldLoseWorkIsBlocked) {
  // Only the incoming side changed b.txt, so it merges without conflict. Editing it afterwards
  // gives the file content that is neither in a commit nor in the index.
  base_and_theirs({{"a.txt", "theirs\n"}, {"b.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  ASSERT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  write_store(git::in_progress_ops::Merge{"origin/main", "main", {"a.txt"}}, {"a.txt"});
  write_file(clones.mine / "b.txt", "the user's edit\n");

  const json reply = json::parse(h.error("abort_in_progress", git_args()));
  // A type of its own separates this refusal from the "other" that general failures carry.
  EXPECT_EQ(reply["type"], "abortBlocked") << reply.dump();
  const std::string message = reply.value("message", "");
  EXPECT_TRUE(message.starts_with("Abort blocked \u2014 working copy has changes that would be lost: ")) << message;
  EXPECT_NE(message.find("b.txt"), std::string::npos) << message;
  // The reply holds the type and the message and nothing else.
  EXPECT_EQ(reply.size(), 2u) << reply.dump();
  EXPECT_EQ(read_file(clones.mine / "b.txt"), "the user's edit\n");
  EXPECT_TRUE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
  // The merge goes on, so its store must stay with it.
  EXPECT_TRUE(fs::exists(store_path()));
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// Conflicts without a merge, rebase, cherry-pick or revert (a stash that
// did not apply cleanly) are a stale state: the abort resets them.
TEST_F(InProgressCommands, AStaleConflictIsResetByTheAbort) {
  // The stash was made on "base" and is applied on top of "mine", which changed the same line.
  clones.commit(clones.mine, {{"a.txt", "base\n"}}, "base");
  write_file(clones.mine / "a.txt", "stashed\n");
  git_ok(clones.mine, {"stash", "-q"});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  ASSERT_FALSE(git_run(clones.mine, {"stash", "pop", "-q"}));
  ASSERT_NE(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "");
  // Confirms the premise: there are unmerged paths, yet git records no merge that could be
  // aborted.
  ASSERT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
  write_store(git::in_progress_ops::Stale{{"a.txt"}}, {"a.txt"});

  EXPECT_TRUE(h.ok("abort_in_progress", git_args()).is_null());
  EXPECT_EQ(git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}), "");
  // The store goes although no git operation was ended, only the conflicted index reset.
  EXPECT_FALSE(fs::exists(store_path()));
  // The stash that did not apply is still there to try again.
  EXPECT_NE(git_line(clones.mine, {"stash", "list"}), "");
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

// git's abort stands even when the view cannot be read again afterwards (a
// date format only `git log` refuses): the store of the cancelled merge goes
// with it, and the reply says what failed.
TEST_F(InProgressCommands, AnAbortWhoseViewCannotBeRefreshedStillClearsTheStore) {
  base_and_theirs({{"a.txt", "theirs\n"}});
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  ASSERT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  write_store(git::in_progress_ops::Merge{"origin/main", "main", {"a.txt"}}, {"a.txt"});
  // The setting is made after the merge has stopped, so it affects only what the command under
  // test runs.
  git_ok(clones.mine, {"config", "log.date", "no-such-format"});

  const json reply = json::parse(h.error("abort_in_progress", git_args()));
  // The abort itself was not blocked, so the type is the general one and the message carries the
  // reason.
  EXPECT_EQ(reply["type"], "other") << reply.dump();
  EXPECT_TRUE(reply.value("message", "").starts_with("The operation went on, but the repository view could not be refreshed: "))
      << reply.dump();
  // The repository is back on our side in spite of the error, which is why a store describing the
  // merge must not remain.
  EXPECT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(store_path()));
}

}  // namespace
}  // namespace tw2::commands::vcs::test
