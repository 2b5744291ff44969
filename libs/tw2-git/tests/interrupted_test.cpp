/*
 * Stops real git operations on a conflict and checks the ways on from there: aborting, resetting a
 * state without a marker, quitting a revert sequence, and turning a resolved path back into a
 * conflicted one. Going back to a conflict usually takes two calls: `resolve_conflict_path`
 * returns the blob ids of the sides it replaced, and `mark_paths_unresolved` takes them to rebuild
 * the index stages and the file's conflict text. Without recorded ids the second call has to find
 * the sides from the operation still in progress, so the markers must be there. Each case builds
 * its own repository, and refused calls are checked by what they leave untouched.
 */
#include <cstdlib>

#include "conflict_fixture.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/interrupted_ops.hpp"
#include "tw2/git/mark_unresolved.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using Stop = ConflictRepo::Stop;

// One row for each kind of stop. The marker is relative to the git directory and is a folder for a
// rebase, a file for the others; the function pointer lets one loop run all the aborts.
struct StopCase {
  Stop stop;
  const char* marker;
  GitExpected<void> (*abort)(const GitRunnerHandles&, const fs::path&);
};
const StopCase kStops[] = {
    {Stop::Merge, "MERGE_HEAD", abort_merge},
    {Stop::Rebase, "rebase-merge", abort_rebase},
    {Stop::CherryPick, "CHERRY_PICK_HEAD", abort_cherry_pick},
    {Stop::Revert, "REVERT_HEAD", abort_revert},
};

TEST(Aborts, EachInterruptedOperationGoesBackToWhereItStarted) {
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.marker);
    ConflictRepo r(c.stop);
    const fs::path git_dir = resolve_git_dir(r.repo);
    ASSERT_TRUE(marker_exists(git_dir / c.marker));
    // Read while the operation is still stopped. The abort must bring HEAD back to this commit, so
    // main itself may not have moved.
    const std::string main_tip = git_ok(r.repo, {"rev-parse", "refs/heads/main"});
    ASSERT_TRUE(c.abort(new_handles(), r.repo));
    EXPECT_FALSE(marker_exists(git_dir / c.marker));
    EXPECT_TRUE(trim(git_ok(r.repo, {"status", "--porcelain"})).empty());
    EXPECT_EQ(git_ok(r.repo, {"rev-parse", "HEAD"}), main_tip);
    // The commit alone would not tell a detached HEAD from the branch: this shows that main is
    // checked out again.
    EXPECT_EQ(git_ok(r.repo, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  }
}

TEST(Aborts, StaleStateIsResetAndFailuresAreSummarised) {
  ConflictRepo r(Stop::Merge);
  // A conflicted index without any operation marker: the stale state.
  fs::remove(resolve_git_dir(r.repo) / "MERGE_HEAD");
  ASSERT_FALSE(trim(git_ok(r.repo, {"ls-files", "-u"})).empty());
  // No abort command fits here, as git has no operation on record; the reset itself must clear the
  // unmerged entries.
  ASSERT_TRUE(reset_stale(new_handles(), r.repo));
  EXPECT_TRUE(trim(git_ok(r.repo, {"ls-files", "-u"})).empty());

  // The reset left nothing to abort, so git refuses. That is an ordinary failure and must not be
  // reported as blocked by local changes.
  auto nothing = abort_merge(new_handles(), r.repo);
  ASSERT_FALSE(nothing) << "no merge to abort";
  EXPECT_EQ(abort_failure_summary(nothing.error()).blocked, false);
  // Built by hand, so the wording is checked without having to bring git into that state.
  const auto blocked = abort_failure_summary(vcs::VcsError(vcs::vcs_errors::AbortBlocked{"Your local changes"}));
  EXPECT_TRUE(blocked.blocked);
  EXPECT_EQ(blocked.message,
            "Abort blocked \u2014 working copy has changes that would be lost: Your local changes");
}

TEST(Aborts, QuitRevertKeepsTheWorkingTree) {
  ConflictRepo r(Stop::Revert);
  const std::string text = read_file(r.repo / "text.txt");
  // Unlike an abort, quitting forgets the sequence but restores nothing: the file must keep its
  // text exactly, conflict included.
  ASSERT_TRUE(quit_revert_sequencer(new_handles(), r.repo));
  EXPECT_FALSE(marker_exists(resolve_git_dir(r.repo) / "sequencer"));
  EXPECT_EQ(read_file(r.repo / "text.txt"), text);
}

TEST(Aborts, QuitRevertWithoutASequencePassesGitsAnswerThrough) {
  ConflictRepo r(Stop::Merge);
  // Ends the merge first, so the quit below meets a repository with nothing in progress.
  ASSERT_TRUE(abort_merge(new_handles(), r.repo));
  EXPECT_TRUE(quit_revert_sequencer(new_handles(), r.repo)) << "git accepts a quit with nothing to quit";

  // An existing folder that is no repository: here git does fail, and its exit code must reach the
  // caller.
  const fs::path plain = r.tmp.path() / "plain";
  fs::create_directories(plain);
  auto failed = quit_revert_sequencer(new_handles(), plain);
  ASSERT_FALSE(failed);
  const auto* command = failed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(command, nullptr) << failed.error().display();
  EXPECT_NE(command->exit_code, 0);
  EXPECT_NE(command->classification, nullptr) << "the failure comes back classified";
}

TEST(MarkUnresolved, ResolvedPathsGetTheirStagesBack) {
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.marker);
    ConflictRepo r(c.stop);
    const auto h = new_handles();
    const std::string conflicted = r.stages("text.txt");
    ASSERT_FALSE(trim(conflicted).empty());
    // Resolving replaces the stages in the index; the returned ids are what allows them to be
    // rebuilt.
    auto blobs = resolve_conflict_path(h, r.repo, "text.txt", {ConflictResolution::Kind::Ours, std::nullopt});
    ASSERT_TRUE(blobs);
    ASSERT_NE(r.stages("text.txt"), conflicted);
    ASSERT_TRUE(mark_paths_unresolved(h, r.repo, "text.txt", *blobs));
    EXPECT_EQ(r.stages("text.txt"), conflicted);
    const std::string file = read_file(r.repo / "text.txt");
    // The labels are made from the path, where git's own conflict text names HEAD or a commit, so
    // this also shows that the text was written anew.
    EXPECT_TRUE(contains(file, "<<<<<<< text.txt\n") && contains(file, ">>>>>>> text.txt.theirs\n")) << file;

    if (c.stop == Stop::Rebase) continue;  // git's rebase base is the picked commit's parent, not the merge base
    // Resolved a second time, now without keeping the ids, so that the call below has to find the
    // sides by itself.
    ASSERT_TRUE(resolve_conflict_path(h, r.repo, "text.txt", {ConflictResolution::Kind::Theirs, std::nullopt}));
    ASSERT_TRUE(mark_paths_unresolved(h, r.repo, "text.txt", std::nullopt));
    EXPECT_EQ(r.stages("text.txt"), conflicted) << "sides found from the in-progress markers";
  }
}

TEST(MarkUnresolved, GitlinksGetStagesOnlyAndBadPathsChangeNothing) {
  ConflictRepo r(Stop::Merge, true);
  const auto h = new_handles();
  const std::string conflicted = r.stages("sub");
  auto blobs = resolve_conflict_path(h, r.repo, "sub", {ConflictResolution::Kind::Ours, std::nullopt});
  ASSERT_TRUE(blobs);
  // The commit the submodule has checked out after the resolution; marking the path again must
  // change only the index, not this.
  const std::string moved = git_ok(r.repo / "sub", {"rev-parse", "HEAD"});
  ASSERT_TRUE(mark_paths_unresolved(h, r.repo, "sub", *blobs));
  EXPECT_EQ(r.stages("sub"), conflicted);
  EXPECT_EQ(git_ok(r.repo / "sub", {"rev-parse", "HEAD"}), moved) << "the submodule's checkout is left alone";

  const std::string index = git_ok(r.repo, {"ls-files", "-s"});
  // A tab or line break would split a line of git's index listing, "../up.txt" leaves the
  // repository, and ".git/config" lies in git's own folder.
  for (std::string bad : {"a\tb", "a\nb", "../up.txt", ".git/config"})
    EXPECT_FALSE(mark_paths_unresolved(h, r.repo, bad, std::nullopt)) << bad;
  // The path is fine here and the id is not: "--batch" would be read as an option if it reached a
  // git command line.
  EXPECT_FALSE(mark_paths_unresolved(h, r.repo, "text.txt", ResolvedBlobs{"--batch", std::nullopt, std::nullopt}));
  EXPECT_EQ(git_ok(r.repo, {"ls-files", "-s"}), index);
}

// The rebuilt conflict text is never written through a link: one that leads
// nowhere would make its target outside the repository, one to another file
// of the working tree would overwrite that file.
TEST(MarkUnresolved, ALinkAtThePathIsNotWrittenThrough) {
  for (const bool to_a_file : {false, true}) {
    SCOPED_TRACE(to_a_file ? "link to a file of the tree" : "link to nothing");
    ConflictRepo r(Stop::Merge);
    const auto h = new_handles();
    auto blobs = resolve_conflict_path(h, r.repo, "text.txt", {ConflictResolution::Kind::Ours, std::nullopt});
    ASSERT_TRUE(blobs);
    // The link to nothing is the harder case, because a plain existence check follows links and
    // reports the path as free.
    const fs::path target = to_a_file ? r.repo / "mine.txt" : r.tmp.path() / "outside.txt";
    if (to_a_file) write_file(target, "the user's own\n");
    fs::remove(r.repo / "text.txt");
    fs::create_symlink(target, r.repo / "text.txt");
    EXPECT_FALSE(mark_paths_unresolved(h, r.repo, "text.txt", *blobs));
    if (to_a_file)
      EXPECT_EQ(read_file(target), "the user's own\n");
    else
      EXPECT_FALSE(fs::exists(target));
  }
}

TEST(MarkUnresolved, NoTemporaryFolderFallsBackToOurSide) {
  ConflictRepo r(Stop::Merge);
  const auto h = new_handles();
  const std::string conflicted = r.stages("text.txt");
  // Resolved to their side on purpose: the file then differs from ours, and the fallback can be
  // told from a file left as it was.
  auto blobs = resolve_conflict_path(h, r.repo, "text.txt", {ConflictResolution::Kind::Theirs, std::nullopt});
  ASSERT_TRUE(blobs && blobs->ours_oid);
  const std::string ours = git_ok(r.repo, {"cat-file", "-p", *blobs->ours_oid});
  ASSERT_NE(read_file(r.repo / "text.txt"), ours);

  // Points TMPDIR at a folder that does not exist and puts the old value back, or unsets it, when
  // the scope ends. The variable belongs to the whole process, so a leftover value would reach
  // later tests. The old value is copied because setenv may invalidate the pointer from getenv.
  struct MissingTempFolder {
    std::optional<std::string> previous;
    explicit MissingTempFolder(const fs::path& missing) {
      if (const char* v = std::getenv("TMPDIR")) previous = v;
      ::setenv("TMPDIR", missing.c_str(), 1);
    }
    ~MissingTempFolder() { previous ? ::setenv("TMPDIR", previous->c_str(), 1) : ::unsetenv("TMPDIR"); }
  };
  // Declared outside the block so that the result outlives the changed environment, and the checks
  // run with TMPDIR restored.
  GitExpected<void> marked;
  {
    MissingTempFolder no_temp(r.tmp.path() / "no-such-folder");
    marked = mark_paths_unresolved(h, r.repo, "text.txt", *blobs);
  }
  ASSERT_TRUE(marked) << marked.error().display();
  // Only the file's text falls back: the index stages are rebuilt in full, while the file holds
  // our side without conflict markers.
  EXPECT_EQ(r.stages("text.txt"), conflicted);
  EXPECT_EQ(read_file(r.repo / "text.txt"), ours);
}

// A path that no side of the operation knows has no conflict to rebuild:
// the user's file is kept, not replaced by a merge of three empty sides.
TEST(MarkUnresolved, APathNoSideKnowsKeepsItsFile) {
  // The two ways to arrive at no sides: nothing recorded, so the markers are searched, and a
  // record whose three ids are all empty.
  const std::optional<ResolvedBlobs> kRecorded[] = {std::nullopt, ResolvedBlobs{}};
  for (const auto& recorded : kRecorded) {
    SCOPED_TRACE(recorded ? "recorded without ids" : "found from the markers");
    ConflictRepo r(Stop::Merge);
    write_file(r.repo / "mine.txt", "only here\n");
    git_ok(r.repo, {"add", "--", "mine.txt"});
    // Having nothing to rebuild is a success, not an error.
    ASSERT_TRUE(mark_paths_unresolved(new_handles(), r.repo, "mine.txt", recorded));
    EXPECT_EQ(read_file(r.repo / "mine.txt"), "only here\n");
    EXPECT_TRUE(trim(r.stages("mine.txt")).empty());
  }
}

// A folder is no conflicted path: its tree would be written into the index
// as a file beside the entries beneath it.
TEST(MarkUnresolved, AFolderIsNeverMarkedAsAWhole) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "d" / "a.txt", "base\n");
  write_file(repo / "d" / "b.txt", "kept\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "d" / "a.txt", "theirs\n");
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "d" / "a.txt", "ours\n");
  commit_all(repo, "ours");
  ASSERT_FALSE(git_run(repo, {"merge", "other"}));
  // An edit next to the conflicted file, which a checkout or merge of the whole folder would
  // overwrite.
  write_file(repo / "d" / "b.txt", "unstaged edit\n");
  const std::string index = git_ok(repo, {"ls-files", "-s"});
  // Both spellings, since a trailing slash must not get a folder past the check.
  for (const std::string path : {"d", "d/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(mark_paths_unresolved(new_handles(), repo, path, std::nullopt));
    EXPECT_EQ(git_ok(repo, {"ls-files", "-s"}), index);
    EXPECT_EQ(read_file(repo / "d" / "b.txt"), "unstaged edit\n");
  }
}

TEST(MarkUnresolved, BatchCheckModes) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const ResolvedBlobs all{a, b, c};
  // A blob gets the mode of a regular file, a commit that of a gitlink. A missing object counts as
  // a gitlink too, because a submodule's commits are normally not stored in the outer repository.
  EXPECT_EQ(stage_modes_from_batch_check(all, a + " blob 3\n" + b + " commit\n" + c + " missing\n"),
            (std::array<std::optional<std::string>, 3>{"100644", "160000", "160000"}));
  // A tree gets no mode, which is how a folder is told apart, and sides without an id stay empty.
  EXPECT_EQ(stage_modes_from_batch_check(ResolvedBlobs{std::nullopt, b, std::nullopt}, b + " tree 10\n"),
            (std::array<std::optional<std::string>, 3>{}));
}

}  // namespace
}  // namespace tw2::git::test
