/*
 * Runs the revert and dissolve actions of a git service against real repositories in temporary
 * folders, then checks the result with git itself, with file contents and with the returned
 * errors. One fixture holds a plain repository of two commits, the other a parent with a submodule
 * that can be cloned again from a bare repository. Some tests start from selected paths and let
 * the action classify them. Others fill a RevertPlan by hand and execute it, which puts a single
 * step under test. Trouble midway comes from shell wrappers around git, hooks and cancellation
 * tokens.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "service_fixture.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

class RevertFiles : public ::testing::Test {
 protected:
  // make_repo already leaves one commit holding README.md with "hello\n", so the history is two
  // commits long once "files" is committed. The commit counts in the dissolve tests build on that.
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    write_file(repo_ / "kept.txt", "kept\n");
    write_file(repo_ / "old.txt", "old\n");
    commit_all(repo_, "files");
    service_ = make_service(repo_, events_);
  }
  std::string status() { return git_line(repo_, {"status", "--porcelain"}); }
  // Members are destroyed in reverse order, so service_ goes first and the temporary folder that
  // holds its repository goes last.
  TempDir tmp_;
  fs::path repo_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(RevertFiles, FilesOfEveryKindGoBackToHead) {
  write_file(repo_ / "README.md", "edited\n");         // modified
  fs::remove(repo_ / "kept.txt");                      // deleted
  // HEAD has no added.txt, so going back to HEAD means leaving the index and the disk, although
  // the file itself was never edited after staging.
  write_file(repo_ / "added.txt", "a");                // added, unchanged in the worktree
  git_ok(repo_, {"add", "added.txt"});
  // Only new.txt is selected below. The staged rename carries old.txt with it, so the old name has
  // to return without being named.
  git_ok(repo_, {"mv", "old.txt", "new.txt"});         // staged rename
  write_file(repo_ / "loose.txt", "u");                // untracked
  write_file(repo_ / "other.txt", "stays");            // not selected
  // The Changes slice is loaded first and its events are drained, so the comparison at the end
  // sees just what the action published.
  ASSERT_TRUE(reload_state_after_head_change(*service_, {SliceKind::Changes}));
  events_->take();
  auto report = revert_files_action(*service_, ActionContext{},
                                    {"README.md", "kept.txt", "added.txt", "new.txt", "loose.txt"});
  ASSERT_TRUE(report) << report.error().display();
  // The report lists the paths that could not be reverted, with a reason for each. Success of the
  // call alone does not say that every path went back.
  EXPECT_TRUE(report->empty());
  // One row proves two things: no selected path has a leftover in the index or on disk, and the
  // unselected file was not swept away.
  EXPECT_EQ(status(), "?? other.txt");
  EXPECT_EQ(read_file(repo_ / "README.md"), "hello\n");
  EXPECT_TRUE(fs::exists(repo_ / "old.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "new.txt"));
  // The tree slice was not loaded before: its first load is announced too.
  EXPECT_EQ(events_->take(), (std::vector<std::string>{"vcs://state/changes", "vcs://state/tree"}));
}

// The index holds "staged\n" while the disk holds other content or no file at all. Both differ
// from a plain added file, yet HEAD knows none of them, so index entry and file must both go. Each
// round reuses the name fresh.txt and therefore depends on the clean status the round before ended
// with.
TEST_F(RevertFiles, ANewFileChangedSinceItWasStagedIsRemoved) {
  struct Case {
    const char* name;
    bool delete_from_disk;
  };
  for (const Case c : {Case{"edited", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    write_file(repo_ / "fresh.txt", "staged\n");
    git_ok(repo_, {"add", "fresh.txt"});
    if (c.delete_from_disk) fs::remove(repo_ / "fresh.txt");
    else write_file(repo_ / "fresh.txt", "edited after staging\n");
    auto report = revert_files_action(*service_, ActionContext{}, {"fresh.txt"});
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->empty());
    EXPECT_FALSE(fs::exists(repo_ / "fresh.txt"));
    EXPECT_EQ(status(), "");
  }
}

// The first half feeds hand-made status entries to plan_revert, so the sorting into unstage,
// restore and remove is checked without files on disk. The second half executes plans in the real
// repository.
TEST_F(RevertFiles, PlansAndRefusals) {
  git::WorkingCopyStatus wc;
  auto entry = [](std::string path, git::WorkingCopyFileStatus::Kind i, git::WorkingCopyFileStatus::Kind w,
                  std::string from = {}) {
    git::WorkingCopyEntry e;
    e.path = std::move(path);
    // The source path is stored on the index side alone. An entry renamed in the working tree thus
    // has no old path of its own, and plan_revert has to get it from its third argument.
    e.index_status = {i, from};
    e.worktree_status = {w, {}};
    return e;
  };
  using K = git::WorkingCopyFileStatus::Kind;
  wc.entries = {entry("a", K::Added, K::Unchanged), entry("r", K::Renamed, K::Unchanged, "o"),
                    entry("u", K::Untracked, K::Untracked), entry("i", K::Ignored, K::Ignored),
                    entry("m", K::Modified, K::Modified), entry("moved", K::Unchanged, K::Renamed)};
  auto plan = plan_revert(wc, {"a", "r", "u", "i", "m"}, {});
  ASSERT_TRUE(plan);
  // Traced for "r", staged as renamed from "o": both names are unstaged, "o" is restored from HEAD
  // and "r" is removed. "m" exists in HEAD, so it is unstaged and restored. "u" was never staged
  // and is just removed, while the ignored "i" appears in none of the three lists.
  EXPECT_EQ(plan->unstage, (std::vector<std::string>{"a", "r", "o", "m"}));
  EXPECT_EQ(plan->restore, (std::vector<std::string>{"o", "m"}));
  EXPECT_EQ(plan->remove, (std::vector<std::string>{"a", "r", "u"}));
  // A detected move's new path brings its old path along.
  wc.entries.push_back(entry("gone", K::Unchanged, K::Deleted));
  // The map pairs a new path with its old one. Selecting "moved" alone must restore "gone" too, or
  // the old file would stay deleted after the move is undone.
  plan = plan_revert(wc, {"moved"}, {{"moved", "gone"}});
  EXPECT_EQ(plan->restore, (std::vector<std::string>{"moved", "gone"}));
  wc.entries.push_back(entry("c", K::Conflicted, K::Conflicted));
  // One conflicted path refuses the whole selection, even though "m" on its own could be reverted.
  EXPECT_TRUE(plan_revert(wc, {"m", "c"}, {}).error().is<vcs::vcs_errors::ConflictsInIndex>());

  // 120 new files go in three clean runs; nothing else moves.
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) {
    many.push_back("n" + std::to_string(i) + ".txt");
    write_file(repo_ / many.back(), "x");
  }
  RevertPlan removal;
  removal.remove = many;
  ASSERT_TRUE(execute_revert_plan(*service_, ActionContext{}, removal));
  EXPECT_EQ(status(), "");
  // A plan with nothing in it is a success with an empty report, not an error.
  EXPECT_TRUE(execute_revert_plan(*service_, ActionContext{}, RevertPlan{})->empty());

}

TEST_F(RevertFiles, ConfirmationAsksOnceWithTheSubmoduleRows) {
  // No broker is installed yet at this point, and an empty selection is confirmed without one.
  EXPECT_TRUE(confirm_revert_files(*service_, {}, ActionContext{}));  // nothing asked
  auto broker = std::make_shared<PromptBroker>();
  std::vector<VcsPrompt> asked;
  // The forwarder answers from inside the callback, using the id of the envelope it was given, so
  // the confirmation below gets its reply on the same call path. It captures the local broker by
  // reference, which avoids a broker that owns itself through its own callback.
  broker->set_forwarder([&](const PromptEnvelope& e) {
    asked.push_back(e.prompt);
    broker->respond(e.id, PromptResponse::Continue);
  });
  service_->set_prompt_broker(broker);
  EXPECT_TRUE(confirm_revert_files(*service_, {"README.md"}, ActionContext{}));
  broker.reset();
  // The service is a fixture member and outlives this test body. Detaching the broker keeps it
  // from calling a forwarder that refers to locals already gone.
  service_->set_prompt_broker(nullptr);
  ASSERT_EQ(asked.size(), 1u);
  const auto* confirm = std::get_if<prompts::RevertConfirm>(&asked[0]);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->title, "Revert Files");
  EXPECT_EQ(confirm->description, "This cannot be undone.");
  // README.md is an ordinary file, so the prompt must not claim that the selection consists of
  // submodules.
  EXPECT_FALSE(confirm->only_submodules);
}

TEST_F(RevertFiles, DissolvingDeletesHeadOnlyForARootCommit) {
  write_file(repo_ / "third.txt", "3");
  const std::string third = commit_all(repo_, "third");
  // Dissolving the newest commit moves the branch to its parent and keeps the commit's content in
  // the index, which is why third.txt shows up as staged "A ".
  ASSERT_TRUE(dissolve_reset(*service_, ActionContext{}, {third}));
  EXPECT_EQ(status(), "A  third.txt");
  const std::string root_commit = git_line(repo_, {"rev-list", "--max-parents=0", "HEAD"});
  // A bad id fails and leaves HEAD alone (it is not a root commit).
  EXPECT_FALSE(dissolve_reset(*service_, ActionContext{}, {"0123456789abcdef0123456789abcdef01234567"}));
  EXPECT_FALSE(git_line(repo_, {"rev-parse", "HEAD"}).empty());
  // With the root commit in the list there is no parent to move to, so the branch itself is
  // deleted. The count over all refs then drops to 0 while the files stay on disk.
  ASSERT_TRUE(dissolve_reset(*service_, ActionContext{}, {git_line(repo_, {"rev-parse", "HEAD"}), root_commit}));
  EXPECT_TRUE(fs::exists(repo_ / "README.md"));
  EXPECT_EQ(git_line(repo_, {"rev-list", "--all", "--count"}), "0");
  // An empty list of commits is refused.
  EXPECT_FALSE(dissolve_reset(*service_, ActionContext{}, {}));
}

// A shallow clone's boundary commit has a parent that is only not there: it
// is no root commit, and dissolving it must leave the branch in place.
TEST_F(RevertFiles, DissolvingToTheShallowBoundaryKeepsTheBranch) {
  // The fixture's two commits play fixed roles: the second one becomes the boundary of a clone
  // with depth 1, and the first is the parent that clone does not have.
  const std::string initial = git_line(repo_, {"rev-parse", "HEAD~1"});
  const std::string boundary = git_line(repo_, {"rev-parse", "HEAD"});
  const fs::path bare = make_bare_clone(repo_, tmp_.path() / "remote.git");
  const struct {
    const char* name;
    std::vector<std::string> depth;
    bool dissolved;
  } cases[] = {{"full", {}, true}, {"shallow", {"--depth", "1"}, false}};
  for (const auto& c : cases) {
    const fs::path dir = tmp_.path() / c.name;
    std::vector<std::string> clone{"clone", "-q"};
    clone.insert(clone.end(), c.depth.begin(), c.depth.end());
    clone.insert(clone.end(), {"file://" + bare.string(), dir.string()});
    git_ok(tmp_.path(), clone);
    write_file(dir / "local.txt", "l");
    const std::string local = commit_all(dir, "local");
    auto service = make_service(dir, events_);
    // In the full clone the list {local, boundary} ends at the initial commit, so HEAD moves
    // there. In the shallow clone that parent is absent, the call fails and HEAD stays on the
    // local commit.
    const auto dissolved = dissolve_reset(*service, ActionContext{}, {local, boundary});
    EXPECT_EQ(dissolved.has_value(), c.dissolved) << c.name;
    EXPECT_EQ(git_line(dir, {"rev-parse", "HEAD"}), c.dissolved ? initial : local) << c.name;
    // The error is read only when there is one. If the shallow case wrongly succeeded, the
    // expectation above has already recorded it.
    if (!c.dissolved && !dissolved) {
      EXPECT_NE(dissolved.error().user_message().find("Fetch the full history"), std::string::npos)
          << dissolved.error().user_message();
    }
  }
}

// git reads a bare revision that is also a file name as ambiguous.
TEST_F(RevertFiles, DissolvingBesideFilesNamedLikeTheRevisions) {
  const std::string root_commit = git_line(repo_, {"rev-list", "--max-parents=0", "HEAD"});
  write_file(repo_ / "third.txt", "3");
  const std::string third = commit_all(repo_, "third");
  // Both spellings a command might pass are now also file names: the id followed by "^" for the
  // parent, and the bare id of the root commit.
  write_file(repo_ / (third + "^"), "x");
  write_file(repo_ / root_commit, "x");
  struct Case {
    const char* name;
    std::string commit;
    const char* commits_left;
  };
  // The cases build on each other: three commits become two, then none. The second case names just
  // the root commit while HEAD is one commit above it, so dissolving the oldest commit takes
  // everything on top of it along.
  for (const Case& c : {Case{"reset to the parent", third, "2"}, Case{"root commit", root_commit, "0"}}) {
    SCOPED_TRACE(c.name);
    auto done = dissolve_reset(*service_, ActionContext{}, {c.commit});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(git_line(repo_, {"rev-list", "--all", "--count"}), c.commits_left);
  }
  EXPECT_TRUE(fs::exists(repo_ / "third.txt"));
}

// Deleting a detached HEAD would leave a folder git no longer opens.
TEST_F(RevertFiles, DissolvingARootCommitOnADetachedHeadKeepsTheRepository) {
  const std::string root_commit = git_line(repo_, {"rev-list", "--max-parents=0", "HEAD"});
  git_ok(repo_, {"checkout", "-q", "--detach", root_commit});
  auto done = dissolve_reset(*service_, ActionContext{}, {root_commit});
  // The refusal has to come before any ref is touched, so HEAD must still resolve to the same
  // commit afterwards.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "The first commit cannot be dissolved while no branch is checked out.");
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD"}), root_commit);
}

}  // namespace
}  // namespace tw2::git_service::test

namespace tw2::git_service::test {
namespace {

TEST_F(RevertFiles, ProgressTextsFollowTheStepsThatRun) {
  // One channel serves all cases, so each round has to drain it completely or its texts would be
  // counted in the next round.
  auto channel = std::make_shared<git::ProgressChannel>();
  ActionContext context;
  context.progress = channel;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> selection;
    std::vector<std::string> texts;
  };
  // The texts show which steps ran. An unchanged file stops after classification. A modified file
  // is restored from HEAD, which may need LFS content, so the fetch is announced. An untracked
  // file is merely deleted, so the lock check runs but no fetch does.
  const Case cases[] = {
      {"nothing selected changed", [] {}, {"README.md"}, {"Classifying files..."}},
      {"a modified file", [&] { write_file(repo_ / "README.md", "edited\n"); }, {"README.md"},
       {"Classifying files...", "Checking file locks...", "Fetching LFS objects...", "Reverting files..."}},
      {"an untracked file", [&] { write_file(repo_ / "loose.txt", "u"); }, {"loose.txt"},
       {"Classifying files...", "Checking file locks...", "Reverting files..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto report = revert_files_action(*service_, context, c.selection);
    ASSERT_TRUE(report) << report.error().display();
    std::vector<std::string> texts;
    for (const auto& update : channel->drain())
      if (update.kind == git::ProgressUpdate::Kind::Message) texts.push_back(update.text);
    EXPECT_EQ(texts, c.texts);
    // The next case starts from this state, so a leftover change would alter its texts.
    EXPECT_EQ(status(), "");
  }
}

TEST_F(RevertFiles, ACancelledRevertStopsBeforeItsFirstWrite) {
  write_file(repo_ / "loose.txt", "u");
  auto channel = std::make_shared<git::ProgressChannel>();
  ActionContext context;
  context.progress = channel;
  // The token is cancelled before the call, so the outcome does not depend on timing.
  context.cancel.cancel();
  RevertPlan plan;
  plan.remove = {"loose.txt"};
  auto report = execute_revert_plan(*service_, context, plan);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<vcs::vcs_errors::Cancelled>()) << report.error().display();
  std::vector<std::string> texts;
  for (const auto& update : channel->drain())
    if (update.kind == git::ProgressUpdate::Kind::Message) texts.push_back(update.text);
  // The lock check still announces itself, but "Reverting files..." never follows. That places the
  // stop between the check and the first write.
  EXPECT_EQ(texts, std::vector<std::string>{"Checking file locks..."});
  EXPECT_TRUE(fs::exists(repo_ / "loose.txt"));
}

// Cancels `token` when the action drops its guard, after its last write.
struct CancellingHook : RepoServiceHook {
  // Must be set before the action starts, because the guard copies it on creation. Copies share
  // one state: cancelling this one cancels the context it came from.
  vcs::CancellationToken token;
  std::shared_ptr<void> action_guard() override {
    // The int is a dummy that gives the pointer something to own; the work is in the deleter,
    // which runs when the last copy of the guard is dropped. The token is captured by value, so a
    // guard cancels the context it was made for even if the hook is given another token later.
    return std::shared_ptr<void>(new int(0), [t = token](void* p) {
      delete static_cast<int*>(p);
      t.cancel();
    });
  }
};

// A cancel that comes once every file is written must not report the revert
// as failed: the changes are gone either way.
TEST_F(RevertFiles, ACancelAfterTheLastWriteStillSucceeds) {
  auto hook = std::make_shared<CancellingHook>();
  service_->add_hook(hook);
  write_file(repo_ / "README.md", "edited\n");
  write_file(repo_ / "loose.txt", "u");
  ActionContext context;
  hook->token = context.cancel;
  auto report = revert_files_action(*service_, context, {"README.md", "loose.txt"});
  ASSERT_TRUE(report) << report.error().display();
  // Shows that the guard was really dropped and the cancel did arrive. Without this check the test
  // would also pass if the hook were never called.
  EXPECT_TRUE(context.cancel.is_cancelled());
  EXPECT_EQ(status(), "");
}

// Once the branch has moved, a cancel must not report the dissolve as failed.
TEST_F(RevertFiles, ACancelAfterTheDissolveResetStillSucceeds) {
  auto hook = std::make_shared<CancellingHook>();
  service_->add_hook(hook);
  const std::string root_commit = git_line(repo_, {"rev-list", "--max-parents=0", "HEAD"});
  write_file(repo_ / "third.txt", "3");
  const std::string third = commit_all(repo_, "third");
  struct Case {
    const char* name;
    std::vector<std::string> commits;
    const char* commits_left;
  };
  for (const Case& c : {Case{"reset to the parent", {third}, "2"}, Case{"root commit", {root_commit}, "0"}}) {
    SCOPED_TRACE(c.name);
    // Each round needs a fresh context. The hook cancels the one it was given, so a reused context
    // would already be cancelled when the second dissolve begins.
    ActionContext context;
    hook->token = context.cancel;
    auto done = dissolve_reset(*service_, context, c.commits);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(context.cancel.is_cancelled());
    EXPECT_EQ(git_line(repo_, {"rev-list", "--all", "--count"}), c.commits_left);
  }
}

// With copy detection on, a staged copy of a file is new to HEAD: it goes.
TEST_F(RevertFiles, AStagedCopyIsRemoved) {
  git_ok(repo_, {"config", "status.renames", "copies"});
  // A staged edit outside the selection. It must survive, and it is the one row left in the status
  // at the end.
  write_file(repo_ / "old.txt", "old\nmore\n");
  fs::copy_file(repo_ / "kept.txt", repo_ / "copy.txt");
  // Ordinary copy detection in git looks for sources only among files changed in the same diff, so
  // kept.txt has to be edited for copy.txt to count as its copy.
  write_file(repo_ / "kept.txt", "kept\nedited\n");
  git_ok(repo_, {"add", "-A"});
  // Makes sure git really reports a staged copy. Seen as a plain addition, the file would not
  // exercise the copy case at all.
  ASSERT_NE(git_line(repo_, {"status", "--porcelain=v2"}).find("C. "), std::string::npos);
  auto report = revert_files_action(*service_, ActionContext{}, {"copy.txt", "kept.txt"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty());
  EXPECT_FALSE(fs::exists(repo_ / "copy.txt"));
  EXPECT_EQ(read_file(repo_ / "kept.txt"), "kept\n");
  EXPECT_EQ(status(), "M  old.txt");
}

// A parent with the submodule libs/lib (recorded at its first commit) whose
// source repository can be cloned again.
class RevertSubmodules : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path lib = make_repo(tmp_.path() / "lib");
    // The submodule is cloned from the bare repository and not from the working one. It stands in
    // for the server in the tests that download again or look for commits not pushed.
    lib_url_ = make_bare_clone(lib, tmp_.path() / "lib.git");
    repo_ = make_repo(tmp_.path() / "repo");
    git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/lib"});
    commit_all(repo_, "a submodule");
    // Read directly after the submodule was added, when its HEAD and the commit recorded by the
    // parent are the same.
    recorded_ = git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"});
    service_ = make_service(repo_, events_);
  }
  std::string status() { return git_line(repo_, {"status", "--porcelain"}); }
  // Uses a fresh context without progress or cancellation, for tests that care only about the
  // outcome.
  git::GitExpected<RevertReport> revert(std::vector<std::string> selection) {
    return revert_files_action(*service_, ActionContext{}, selection);
  }
  TempDir tmp_;
  fs::path repo_, lib_url_;
  std::string recorded_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(RevertSubmodules, AMovedSubmoduleGoesBackToTheRecordedCommit) {
  write_file(repo_ / "libs/lib/README.md", "edited in the submodule\n");
  // This commit sits on a branch of the submodule, so it stays reachable when HEAD moves away.
  // That is what allows the reset here, in contrast to commits made on a detached HEAD.
  commit_all(repo_ / "libs/lib", "moved on a branch");
  // An uncommitted edit on top of the moved commit: the reset has to discard it as well as move
  // HEAD.
  write_file(repo_ / "libs/lib/README.md", "and edited again\n");
  ASSERT_NE(status(), "");
  auto report = revert({"libs/lib"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty());
  EXPECT_EQ(git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"}), recorded_);
  EXPECT_EQ(read_file(repo_ / "libs/lib/README.md"), "hello\n");
  EXPECT_EQ(status(), "");
}

// With the parent's HEAD unreadable the recorded commit is unknown: the
// submodule stays where it was moved to, and that is what the report says.
TEST_F(RevertSubmodules, ARecordedCommitThatCannotBeReadIsReported) {
  write_file(repo_ / "libs/lib/README.md", "edited in the submodule\n");
  const std::string moved = commit_all(repo_ / "libs/lib", "moved on a branch");
  // HEAD now names a branch without commits, so there is no tree from which the submodule's
  // recorded commit could be read.
  git_ok(repo_, {"symbolic-ref", "HEAD", "refs/heads/unborn"});
  RevertPlan plan;
  plan.reset_submodules = {"libs/lib"};
  auto report = execute_revert_plan(*service_, ActionContext{}, plan);
  // A submodule that cannot be reset does not fail the call. It becomes an entry in the report.
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->size(), 1u);
  EXPECT_EQ((*report)[0].path, "libs/lib");
  EXPECT_FALSE((*report)[0].reason.empty());
  EXPECT_EQ(git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"}), moved);
}

// A folder the file system cannot resolve is no submodule working copy to
// take out; it is left alone instead of ending the revert with an exception
// (what git then says of it is git's).
TEST_F(RevertSubmodules, AnAddedSubmoduleFolderThatCannotBeResolvedStays) {
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/second"});
  fs::remove_all(repo_ / "libs/second");
  // The target is relative to the folder of the link, so "second" inside libs is the link itself.
  // Resolving it ends in a loop error, which the std::filesystem functions throw unless they are
  // given an error_code.
  fs::create_directory_symlink("second", repo_ / "libs/second");  // points at itself
  RevertPlan plan;
  plan.added_submodules = {"libs/second"};
  // The result is dropped on purpose, since only the absence of an exception and the surviving
  // link are being checked.
  EXPECT_NO_THROW((void)execute_revert_plan(*service_, ActionContext{}, plan));
  EXPECT_TRUE(fs::is_symlink(repo_ / "libs/second"));
}

// A folder the user moved elsewhere and linked back is not the project's: an
// added submodule reached through it stays where the link leads.
TEST_F(RevertSubmodules, AnAddedSubmoduleBeyondALinkStays) {
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "extra/second"});
  const fs::path outside = tmp_.path() / "elsewhere";
  fs::create_directories(outside);
  fs::rename(repo_ / "extra", outside / "extra");
  fs::create_directory_symlink(outside / "extra", repo_ / "extra");
  // The moved checkout still names its module store, as git writes it after
  // such a move.
  const fs::path store = git_line(repo_, {"rev-parse", "--path-format=absolute", "--git-path", "modules/extra/second"});
  write_file(outside / "extra/second/.git", "gitdir: " + store.string() + "\n");
  // Confirms that the checkout still works through the link and has no local changes. Otherwise a
  // broken or modified submodule could be the reason it is left in place.
  ASSERT_EQ(git_line(repo_ / "extra/second", {"status", "--porcelain"}), "");
  RevertPlan plan;
  plan.added_submodules = {"extra/second"};
  auto report = execute_revert_plan(*service_, ActionContext{}, plan);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(read_file(outside / "extra/second/README.md"), "hello\n");
  EXPECT_TRUE(fs::is_symlink(repo_ / "extra"));
}

TEST_F(RevertSubmodules, CommitsOnNoBranchRefuseBeforeAnythingChanges) {
  // With HEAD detached, the next commit is reachable through HEAD alone. Moving HEAD back to the
  // recorded commit would leave it without any ref.
  git_ok(repo_ / "libs/lib", {"checkout", "-q", "--detach"});
  write_file(repo_ / "libs/lib/README.md", "on no branch\n");
  const std::string loose = commit_all(repo_ / "libs/lib", "loose");
  // An ordinary edit in the same selection shows that the submodule check comes before the first
  // write, not between the two paths.
  write_file(repo_ / "README.md", "edited\n");
  auto refused = revert({"README.md", "libs/lib"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::NothingToDo>());
  EXPECT_EQ(refused.error().user_message(), "libs/lib has commits that are on no branch. Create a branch for them first.");
  EXPECT_EQ(git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"}), loose);
  EXPECT_EQ(read_file(repo_ / "README.md"), "edited\n") << "the other selected file is untouched";
}

// A check for commits on no branch that cannot run refuses as well: it is
// no proof the reset would lose nothing.
TEST_F(RevertSubmodules, ACheckForLooseCommitsThatFailsRefuses) {
  git_ok(repo_ / "libs/lib", {"checkout", "-q", "--detach"});
  write_file(repo_ / "libs/lib/README.md", "on no branch\n");
  const std::string loose = commit_all(repo_ / "libs/lib", "loose");
  // A tag naming an object that is not there makes the check fail.
  const fs::path tags = git_line(repo_ / "libs/lib", {"rev-parse", "--path-format=absolute", "--git-path", "refs/tags"});
  fs::create_directories(tags);
  write_file(tags / "dangling", std::string(40, '1') + "\n");
  auto refused = revert({"libs/lib"});
  ASSERT_FALSE(refused);
  // The error kind is left open here; what counts is that HEAD did not move off the loose commit.
  EXPECT_EQ(git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"}), loose);
}

TEST_F(RevertSubmodules, ARemovedSubmoduleIsBroughtBackOrReported) {
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    bool stray_file;
    std::vector<RevertFailure> report;
  };
  // To bring the submodule back, its address must be known and its folder must be free. The first
  // case has both, the second lacks the entry in .gitmodules, and the third has a file in the way.
  // The last two are reported per path while the call itself succeeds.
  const Case cases[] = {
      {"with .gitmodules", {".gitmodules", "libs/lib"}, false, {}},
      {"without .gitmodules", {"libs/lib"}, false,
       {{"libs/lib", "libs/lib is not in .gitmodules, so it cannot be downloaded again. Revert .gitmodules too."}}},
      {"a folder holding files", {".gitmodules", "libs/lib"}, true,
       {{"libs/lib", "libs/lib cannot be downloaded again while its folder holds files. Move them somewhere else, "
                     "then connect it in the project settings."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // git rm takes out the folder, the index entry and the section in .gitmodules, so selecting
    // libs/lib alone leaves no address to clone from.
    git_ok(repo_, {"rm", "-q", "libs/lib"});
    if (c.stray_file) write_file(repo_ / "libs/lib/stray.txt", "mine");
    auto report = revert(c.selection);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, c.report);
    if (c.report.empty()) {
      EXPECT_EQ(git_line(repo_ / "libs/lib", {"rev-parse", "HEAD"}), recorded_) << "downloaded again";
      EXPECT_EQ(status(), "");
    }
    // Back to the recorded state for the next case.
    fs::remove_all(repo_ / "libs/lib");
    git_ok(repo_, {"reset", "-q", "--hard"});
    git_ok(repo_, {"submodule", "update", "-q", "--init"});
    ASSERT_EQ(status(), "");
  }
}

TEST_F(RevertSubmodules, AnAddedSubmoduleIsTakenOutAgain) {
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/second"});
  ASSERT_TRUE(fs::exists(repo_ / "libs/second/.git"));
  // .gitmodules is part of the selection because adding the submodule changed it too, and the
  // status could not become clean otherwise.
  auto report = revert({".gitmodules", "libs/second"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty());
  EXPECT_FALSE(fs::exists(repo_ / "libs/second"));
  EXPECT_EQ(status(), "");
  // git submodule add also writes a section to .git/config, which neither the index nor the status
  // shows, so it needs a check of its own.
  EXPECT_EQ(git_ok(repo_, {"config", "--local", "--list"}).find("submodule.libs/second."), std::string::npos)
      << "its configuration section is gone";
}

// The working tree's .gitmodules cannot be read: which added submodules to
// take out is unknown, and the revert must not answer that it took them out.
TEST_F(RevertSubmodules, AnUnreadGitmodulesFailsTheRevertOfAnAddedSubmodule) {
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/second"});
  const fs::path wrapper = tmp_.path() / "git";
  // The script joins its arguments and compares them with the one call that should fail. Any other
  // call is handed to the real git with its arguments intact, so the rest of the revert behaves
  // normally.
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"-f .gitmodules -z --get-regexp\"*) echo 'error: cannot read "
                      ".gitmodules' >&2; exit 3;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // A copy of the configuration gets the wrapper's path. Changing the shared object would also
  // redirect others that use it.
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
  GitRepoService failing(repo_, git::GitRunnerHandles::create(config));
  RevertPlan plan;
  plan.added_submodules = {"libs/second"};
  auto reverted = execute_revert_plan(failing, ActionContext{}, plan);
  ASSERT_FALSE(reverted) << "answered a revert that left the added submodule in place";
  // The wrapper's own message must reach the caller, which shows that the revert failed for this
  // reason and not for another.
  EXPECT_NE(reverted.error().display().find("cannot read .gitmodules"), std::string::npos) << reverted.error().display();
  EXPECT_TRUE(fs::exists(repo_ / "libs/second/.git"));
}

// HEAD's .gitmodules cannot be read: a submodule whose name HEAD declares
// would pass for a new one and lose its section in .git/config.
TEST_F(RevertSubmodules, AnUnreadHeadGitmodulesKeepsTheSectionOfADeclaredSubmodule) {
  const fs::path wrapper = tmp_.path() / "git";
  // Matches only the read of the version in HEAD; reading .gitmodules from the working tree still
  // reaches the real git.
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"--blob HEAD:.gitmodules\"*) echo 'error: cannot read "
                      "HEAD:.gitmodules' >&2; exit 3;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
  GitRepoService failing(repo_, git::GitRunnerHandles::create(config));
  RevertPlan plan;
  // libs/lib is already committed, so the plan calls a submodule added although HEAD declares it.
  // Whether its configuration section may go therefore depends on the read that fails here.
  plan.added_submodules = {"libs/lib"};
  const std::string section = git_line(repo_, {"config", "--local", "submodule.libs/lib.url"});
  ASSERT_FALSE(section.empty());
  auto reverted = execute_revert_plan(failing, ActionContext{}, plan);
  ASSERT_FALSE(reverted) << "answered a revert that dropped a declared submodule's configuration";
  EXPECT_NE(reverted.error().display().find("cannot read HEAD:.gitmodules"), std::string::npos)
      << reverted.error().display();
  // The failure comes before the folder is touched, so neither half of the removal has happened.
  EXPECT_TRUE(fs::exists(repo_ / "libs/lib/.git"));
  EXPECT_EQ(git_line(repo_, {"config", "--local", "submodule.libs/lib.url"}), section);
  // Read, HEAD declares it: the folder goes and its section stays.
  ASSERT_TRUE(execute_revert_plan(*service_, ActionContext{}, plan));
  EXPECT_FALSE(fs::exists(repo_ / "libs/lib"));
  EXPECT_EQ(git_line(repo_, {"config", "--local", "submodule.libs/lib.url"}), section);
}

// git is held inside the move of a reset submodule to its recorded commit (a
// wrapper tells that it started through a FIFO, then reads one nobody writes);
// the cancellation there ends the revert: the added submodule after it stays.
TEST_F(RevertSubmodules, ACancellationWhileASubmoduleIsMovedBackEndsTheRevert) {
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/second"});
  const fs::path dir = tmp_.path() / "held";
  fs::create_directories(dir);
  const fs::path tell = dir / "tell.fifo", never = dir / "never.fifo";
  ASSERT_EQ(::mkfifo(tell.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  const fs::path wrapper = dir / "git";
  // Opening a FIFO blocks until the other end is opened too. The echo therefore waits for the test
  // to listen, and the cat then holds git in place because nobody writes to the second FIFO.
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"checkout -q --detach\"*) echo held > '" + tell.string() +
                          "'; cat '" + never.string() + "' >/dev/null;;\nesac\nexec '" +
                          git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
  GitRepoService held(repo_, git::GitRunnerHandles::create(config));
  ActionContext context;
  RevertPlan plan;
  // Submodules are reset before added ones are taken out, so a cancel during this step must keep
  // libs/second from being removed.
  plan.reset_submodules = {"libs/lib"};
  plan.added_submodules = {"libs/second"};

  // The revert blocks inside the wrapper, so it needs its own thread while this one listens and
  // cancels. The lambda refers to locals, which have to live until the future is finished.
  auto reverted = std::async(std::launch::async, [&] { return execute_revert_plan(held, context, plan); });
  {
    std::ifstream told(tell);  // opens once the move starts
    std::string word;
    told >> word;
    ASSERT_EQ(word, "held");
  }
  context.cancel.cancel();
  // On a timeout, opening the second FIFO for writing and closing it gives the cat its end of
  // input, so git can go on and the wait below can return. O_NONBLOCK makes that open fail at once
  // if no reader is left, where it would otherwise hang.
  if (reverted.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::close(::open(never.c_str(), O_WRONLY | O_NONBLOCK));
    reverted.wait();
    FAIL() << "the revert ignored the cancellation";
  }
  auto out = reverted.get();
  ASSERT_FALSE(out) << "reported as reverted";
  EXPECT_TRUE(out.error().is<vcs::vcs_errors::Cancelled>()) << out.error().display();
  EXPECT_TRUE(fs::exists(repo_ / "libs/second/.git")) << "the step after the cancellation ran";
}

// Work that exists only in a submodule nested inside the added one keeps it.
TEST_F(RevertSubmodules, AnAddedSubmoduleWithLocalWorkBelowItStays) {
  const fs::path inner = make_repo(tmp_.path() / "inner");
  const fs::path inner_url = make_bare_clone(inner, tmp_.path() / "inner.git");
  git_ok(repo_, {"submodule", "add", "-q", lib_url_.string(), "libs/second"});
  git_ok(repo_ / "libs/second",
         {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner_url.string(), "deps/inner"});
  write_file(repo_ / "libs/second/deps/inner/README.md", "only here\n");
  // The commit exists in the nested checkout alone. Its bare source never received it, so deleting
  // libs/second would destroy the last copy.
  commit_all(repo_ / "libs/second/deps/inner", "not pushed");
  auto refused = revert({".gitmodules", "libs/second"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::NothingToDo>());
  // The message names the nested submodule and not the selected one, so the search for unpushed
  // commits has to descend into submodules of submodules.
  EXPECT_EQ(refused.error().user_message(), "inner has commits that are not on the server. Push them first.");
  EXPECT_EQ(read_file(repo_ / "libs/second/deps/inner/README.md"), "only here\n");
}

}  // namespace
}  // namespace tw2::git_service::test
