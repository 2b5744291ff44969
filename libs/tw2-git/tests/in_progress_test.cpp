/*
 * Checks how an interrupted git operation is recognised, first from marker files written by hand,
 * then from real commands stopped by a conflict. The detection tests need no repository: a
 * temporary folder takes the place of the git directory, and the conflicted entries are passed in,
 * so the effect of one file can be seen at a time. The `ProbeTest` cases go through the full
 * status query, which adds what only git can answer, such as commit subjects, a branch name for a
 * bare commit id and the two revisions to compare in a conflict. Results are mostly compared as
 * whole `InProgressOp` values, so an unexpected change in any field fails the test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "test_support.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git::test {
namespace {

namespace ops = in_progress_ops;
using K = WorkingCopyFileStatus::Kind;

// The two ids differ from the first digit on, so the short forms 01234567 and fedcba98 tell which
// file a name was taken from. Neither is a commit of the test repositories, which the probe tests
// use for ids git cannot find.
const std::string kId = "0123456789abcdef0123456789abcdef01234567";
const std::string kId2 = "fedcba9876543210fedcba9876543210fedcba98";

// Both sides are marked conflicted. The path is the part the tests look for again, in
// `conflict_paths`.
WorkingCopyEntry conflicted_entry(std::string path) {
  return WorkingCopyEntry{{K::Conflicted, ""}, {K::Conflicted, ""}, std::move(path), std::nullopt, std::nullopt};
}

TEST(DetectInProgress, NoneAndStale) {
  TempDir tmp;
  EXPECT_EQ(detect_in_progress_operation(tmp.path(), {}), InProgressOp(ops::None{}));
  const std::vector<WorkingCopyEntry> entries{conflicted_entry("a.txt")};
  // The folder is still empty: conflicted entries with no marker to explain them are what turns
  // None into Stale.
  EXPECT_EQ(detect_in_progress_operation(tmp.path(), entries), InProgressOp(ops::Stale{{"a.txt"}}));
}

TEST(DetectInProgress, MergeWinsAndNamesSides) {
  TempDir tmp;
  const fs::path g = tmp.path();
  write_file(g / "HEAD", "ref: refs/heads/main\n");
  write_file(g / "MERGE_HEAD", kId + "\n");
  write_file(g / "MERGE_MSG", "Merge branch 'feature/login' into main\n\n# Conflicts:\n");
  // A second marker beside MERGE_HEAD: the merge has to be reported all the same.
  write_file(g / "CHERRY_PICK_HEAD", kId2 + "\n");
  const std::vector<WorkingCopyEntry> entries{conflicted_entry("x")};
  EXPECT_EQ(detect_in_progress_operation(g, entries), InProgressOp(ops::Merge{"feature/login", "main", {"x"}}));
  // A detached HEAD holds an id and no ref, so the target becomes its first eight digits. The
  // message now names a commit, not a branch, and the source is shortened in the same way.
  write_file(g / "HEAD", kId2 + "\n");
  write_file(g / "MERGE_MSG", "Merge commit '" + kId + "'\n");
  EXPECT_EQ(detect_in_progress_operation(g, {}), InProgressOp(ops::Merge{"01234567", "fedcba98", {}}));
  // An unreadable HEAD costs only the target name; the merge is still detected.
  fs::remove(g / "HEAD");
  EXPECT_EQ(std::get<ops::Merge>(detect_in_progress_operation(g, {})).target_branch, "");
}

TEST(MergeSourceName, Table) {
  struct Case {
    std::string head;
    std::string msg;
    std::string expected;
  };
  // A quoted name in the message wins over the ids and loses its "refs/heads/" or "refs/remotes/"
  // prefix. Empty quotes count as a name and give "", while an unclosed quote falls back to the
  // short id. With several heads the names, or the short ids, are joined by ", ".
  const Case cases[] = {
      {kId, "Merge branch 'feature/login' into main", "feature/login"},
      {kId, "Merge remote-tracking branch 'origin/main'", "origin/main"},
      {kId, "Merge branch 'refs/heads/topic'", "topic"},
      {kId, "Merge remote-tracking branch 'refs/remotes/origin/x'", "origin/x"},
      {kId, "Merge branch ''", ""},
      {kId, "Merge branch 'unclosed", "01234567"},
      {kId + "\n" + kId2 + "\n" + kId + "\n", "Merge branches 'a', 'b' and 'c' into main", "a, b, c"},
      {kId + "\n" + kId2 + "\n", "", "01234567, fedcba98"},
      {"", "", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(merge_source_name(tc.head, tc.msg), tc.expected) << tc.msg;
}

TEST(InProgressDebugForm, EveryFieldInDeclarationOrder) {
  // The expected texts are raw strings, so the quotes in them are literal. A kind without fields
  // prints its bare name, and an empty list prints as [].
  const struct {
    InProgressOp op;
    const char* text;
  } cases[] = {
      {ops::None{}, "None"},
      {ops::Merge{"feature", "main", {"a.txt", "b c"}},
       R"(Merge { source_branch: "feature", target_branch: "main", conflict_paths: ["a.txt", "b c"] })"},
      {ops::Rebase{"topic", "main", "Fix", 2, 5, {}},
       R"(Rebase { source_branch: "topic", target_branch: "main", commit_subject: "Fix", current_step: 2, total_steps: 5, conflict_paths: [] })"},
      {ops::CherryPick{"abc", "Pick", 1, 1, {"x"}},
       R"(CherryPick { commit_sha: "abc", commit_subject: "Pick", current_step: 1, total_steps: 1, conflict_paths: ["x"] })"},
      {ops::Revert{"def", "Undo", 0, 0, {}},
       R"(Revert { commit_sha: "def", commit_subject: "Undo", current_step: 0, total_steps: 0, conflict_paths: [] })"},
      {ops::Stale{{"s"}}, R"(Stale { conflict_paths: ["s"] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_progress_debug_form(c.op), c.text);
}

// Branch names, subjects and paths come from the repository: the log gets
// them escaped, so none can end its field early or start a forged line.
TEST(InProgressDebugForm, TextsFromTheRepositoryAreEscaped) {
  // In the raw expected strings \n is a backslash and a letter, while the inputs hold real line
  // breaks: the pairs differ exactly by the escaping.
  const struct {
    InProgressOp op;
    const char* text;
  } cases[] = {
      {ops::Merge{"a\"b", "main", {"c\\d"}},
       R"(Merge { source_branch: "a\"b", target_branch: "main", conflict_paths: ["c\\d"] })"},
      {ops::Rebase{"topic", "main", "Fix\nINFO forged", 1, 2, {}},
       R"(Rebase { source_branch: "topic", target_branch: "main", commit_subject: "Fix\nINFO forged", current_step: 1, total_steps: 2, conflict_paths: [] })"},
      {ops::CherryPick{"abc", "x\r\"y", 1, 1, {"p\nq"}},
       R"(CherryPick { commit_sha: "abc", commit_subject: "x\r\"y", current_step: 1, total_steps: 1, conflict_paths: ["p\nq"] })"},
  };
  for (const auto& c : cases) {
    const std::string form = in_progress_debug_form(c.op);
    EXPECT_EQ(form, c.text);
    // The rule the log depends on, checked apart from the exact text: one operation never takes
    // more than one line.
    EXPECT_EQ(form.find_first_of("\r\n"), std::string::npos) << form;
  }
}

TEST(DetectInProgress, RebaseFolders) {
  TempDir tmp;
  const fs::path g = tmp.path();
  write_file(g / "HEAD", "ref: refs/heads/current\n");
  write_file(g / "rebase-apply" / "head-name", "refs/heads/topic\n");
  write_file(g / "rebase-apply" / "onto", kId + "\n");
  write_file(g / "rebase-apply" / "next", "3\n");
  write_file(g / "rebase-apply" / "last", "7\n");
  // With only rebase-apply present, the branch loses its "refs/heads/" prefix, "onto" is shortened
  // to eight digits, and the steps come from "next" and "last" as 3 of 7.
  EXPECT_EQ(detect_in_progress_operation(g, {}), InProgressOp(ops::Rebase{"topic", "01234567", "", 3, 7, {}}));

  // Both folders exist from here on, and a value that rebase-merge lacks may come from
  // rebase-apply.
  fs::create_directories(g / "rebase-merge");
  write_file(g / "rebase-merge" / "msgnum", "2\n");
  // A blank name counts as missing, so the search goes on to "main" in rebase-apply, which also
  // wins over the id still in its "onto" file.
  write_file(g / "rebase-merge" / "onto_name", "   \n");
  write_file(g / "rebase-apply" / "onto_name", "main\n");
  fs::remove_all(g / "rebase-apply" / "next");
  auto op = std::get<ops::Rebase>(detect_in_progress_operation(g, {}));
  EXPECT_EQ(op.target_branch, "main");
  // Steps are taken only as a complete pair from one source: msgnum 2 must not be joined with the
  // remaining last 7 into "2 of 7".
  EXPECT_EQ(op.current_step, 0u);  // msgnum without end, and no next/last pair
  EXPECT_EQ(op.total_steps, 0u);
  fs::remove_all(g / "rebase-apply");
  op = std::get<ops::Rebase>(detect_in_progress_operation(g, {}));
  // No head-name is left in either folder, so the source comes from HEAD. The target has no such
  // fallback and stays empty.
  EXPECT_EQ(op.source_branch, "current");
  EXPECT_EQ(op.target_branch, "");
}

TEST(DetectInProgress, StepNumbers) {
  TempDir tmp;
  // Surrounding white space and a leading plus are accepted. A minus sign, trailing letters or an
  // empty file give 0, and so does 4294967296, one more than 32 bits can hold, while 4294967295 is
  // still read in full.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"+4\n", 4}, {"-4", 0}, {"4x", 0}, {"", 0}, {"4294967296", 0}, {" 4294967295 ", 4294967295u}};
  for (const auto& [text, expected] : cases) {
    write_file(tmp / "n", text);
    EXPECT_EQ(read_step_number(tmp / "n"), expected) << text;
  }
  EXPECT_EQ(read_step_number(tmp / "missing"), 0u);
}

TEST(DetectInProgress, CherryPickAndRevertSteps) {
  TempDir tmp;
  const fs::path g = tmp.path();
  write_file(g / "CHERRY_PICK_HEAD", kId + "\n");
  // Without a sequencer folder a single pick is under way, reported as step 1 of 1.
  EXPECT_EQ(detect_in_progress_operation(g, {}), InProgressOp(ops::CherryPick{kId, "", 1, 1, {}}));
  write_file(g / "sequencer" / "done", "pick a\n\npick b\n");
  write_file(g / "sequencer" / "todo", "pick c\n# comment\npick d\n");
  EXPECT_EQ(detect_in_progress_operation(g, {}), InProgressOp(ops::CherryPick{kId, "", 3, 6, {}}));
  fs::remove(g / "CHERRY_PICK_HEAD");
  write_file(g / "REVERT_HEAD", kId2);
  fs::remove_all(g / "sequencer");
  fs::create_directories(g / "sequencer");
  // An empty sequencer folder counts like none at all, 1 of 1, and the id is read although its
  // file has no line break at the end.
  EXPECT_EQ(detect_in_progress_operation(g, {}), InProgressOp(ops::Revert{kId2, "", 1, 1, {}}));
}

TEST(DetectInProgress, PickedCommitIsReadBeforeSequencerSteps) {
  // The head marker is a pipe whose writer adds sequencer steps only once the
  // reader has opened it: the counters show those steps exactly when they are
  // read after the commit id.
  for (const char* marker : {"CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
    TempDir tmp;
    const fs::path g = tmp.path();
    ASSERT_EQ(::mkfifo((g / marker).c_str(), 0600), 0);
    std::thread writer([&] {
      // Opening a pipe for writing blocks until someone opens it for reading, so nothing below
      // runs before the detection has reached the marker.
      const int fd = ::open((g / marker).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // Must be complete before the id is sent: the reader waits for the pipe's content, and could
      // otherwise go on to count steps that are not there yet.
      write_file(g / "sequencer" / "done", "pick a\npick b\n");
      const std::string text = kId + "\n";
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    });
    const InProgressOp op = detect_in_progress_operation(g, {});
    writer.join();
    // Two finished lines and the current step give 3 of 3. Counters read before the id would have
    // found no sequencer folder and given 1 of 1.
    const InProgressOp expected = std::string_view(marker) == "REVERT_HEAD"
                                      ? InProgressOp(ops::Revert{kId, "", 3, 3, {}})
                                      : InProgressOp(ops::CherryPick{kId, "", 3, 3, {}});
    EXPECT_EQ(op, expected) << marker << ": " << in_progress_debug_form(op);
  }
}

// Real interrupted operations, probed end to end.
class ProbeTest : public ::testing::Test {
 protected:
  // Both branches rewrite the only line of f.txt from the same base, so a merge, rebase or
  // cherry-pick between them has to stop on a conflict. The fixture ends on main.
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    write_file(repo_ / "f.txt", "base\n");
    base_ = commit_all(repo_, "base");
    git_ok(repo_, {"checkout", "-q", "-b", "feature"});
    write_file(repo_ / "f.txt", "feature\n");
    feature_ = commit_all(repo_, "feature change");
    git_ok(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "f.txt", "main\n");
    commit_all(repo_, "main change");
  }
  // A failed query is recorded as a test failure and an empty status returned, since ASSERT cannot
  // be used in a function with a result. Tests therefore check that `in_progress` is set before
  // they read it.
  WorkingCopyStatus probe() {
    auto s = get_working_copy_status(handles_, repo_, vcs::CancellationToken());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? *s : WorkingCopyStatus{};
  }
  TempDir tmp_;
  fs::path repo_;
  std::string base_, feature_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(ProbeTest, CleanRepository) {
  auto s = probe();
  EXPECT_EQ(s.in_progress, InProgressOp(ops::None{}));
  EXPECT_FALSE(s.is_merging);
  EXPECT_FALSE(s.is_rebasing);
  EXPECT_FALSE(s.conflict_side_revs);
  EXPECT_EQ(s.branch, "main");
}

TEST_F(ProbeTest, MergeOfLocalBranch) {
  // The merge has to fail: that is the conflict the probe is to find.
  EXPECT_FALSE(git_run(repo_, {"merge", "feature"}));
  auto s = probe();
  EXPECT_EQ(s.in_progress, InProgressOp(ops::Merge{"feature", "main", {"f.txt"}}));
  EXPECT_TRUE(s.is_merging);
  EXPECT_EQ(s.conflict_side_revs, (ConflictSideRevs{"HEAD", "MERGE_HEAD"}));
}

TEST_F(ProbeTest, MergeOfBareCommitId) {
  // With the branch gone no ref points at the commit, so the first probe has only the id to name
  // the merge by.
  git_ok(repo_, {"branch", "-D", "feature"});
  EXPECT_FALSE(git_run(repo_, {"merge", feature_}));
  auto s = probe();
  ASSERT_TRUE(s.in_progress);
  EXPECT_EQ(std::get<ops::Merge>(*s.in_progress).source_branch, feature_.substr(0, 8));
  // A remote-tracking branch at that commit gives the merge its name.
  git_ok(repo_, {"update-ref", "refs/remotes/origin/feature", feature_});
  s = probe();
  EXPECT_EQ(std::get<ops::Merge>(*s.in_progress).source_branch, "origin/feature");
}

TEST_F(ProbeTest, MergeWhoseBranchQueryFailsKeepsDetectedName) {
  // An id git does not know makes "branch --points-at" fail.
  write_file(repo_ / ".git" / "MERGE_HEAD", kId + "\n");
  auto s = probe();
  ASSERT_TRUE(s.in_progress);
  // The failed lookup must not fail the whole status: the short id found from the marker stays.
  EXPECT_EQ(std::get<ops::Merge>(*s.in_progress).source_branch, kId.substr(0, 8));
}

TEST_F(ProbeTest, StoppedRebase) {
  git_ok(repo_, {"checkout", "-q", "feature"});
  EXPECT_FALSE(git_run(repo_, {"rebase", "main"}));
  auto s = probe();
  ASSERT_TRUE(s.in_progress);
  const auto& r = std::get<ops::Rebase>(*s.in_progress);
  EXPECT_EQ(r.source_branch, "feature");
  EXPECT_EQ(r.commit_subject, "feature change");
  EXPECT_EQ(r.current_step, 1u);
  EXPECT_EQ(r.total_steps, 1u);
  EXPECT_TRUE(s.is_rebasing);
  // The sides are the other way round than in a merge: while a rebase is stopped, HEAD is on the
  // branch being rebased onto, and the user's own commit is REBASE_HEAD.
  EXPECT_EQ(s.conflict_side_revs, (ConflictSideRevs{"REBASE_HEAD", "HEAD"}));
}

TEST_F(ProbeTest, StoppedCherryPickAndRevert) {
  EXPECT_FALSE(git_run(repo_, {"cherry-pick", feature_}));
  auto s = probe();
  ASSERT_TRUE(s.in_progress);
  EXPECT_EQ(std::get<ops::CherryPick>(*s.in_progress).commit_subject, "feature change");
  EXPECT_EQ(s.conflict_side_revs, (ConflictSideRevs{"HEAD", "CHERRY_PICK_HEAD"}));
  // Clears the first stop, so that the revert below starts from a clean tree.
  git_ok(repo_, {"cherry-pick", "--abort"});

  // A newer change of the same line, without which reverting "main change" would apply cleanly and
  // never stop.
  write_file(repo_ / "f.txt", "later\n");
  commit_all(repo_, "later");
  // HEAD~1 is "main change"; the cut to 40 characters removes the line break after the id.
  const std::string main_change = git_ok(repo_, {"rev-parse", "HEAD~1"}).substr(0, 40);
  EXPECT_FALSE(git_run(repo_, {"revert", "--no-edit", main_change}));
  s = probe();
  ASSERT_TRUE(s.in_progress);
  EXPECT_EQ(std::get<ops::Revert>(*s.in_progress).commit_subject, "main change");
  // A revert brings back the state before the commit, so the other side is the parent of
  // REVERT_HEAD, not that commit itself.
  EXPECT_EQ(s.conflict_side_revs, (ConflictSideRevs{"HEAD", "REVERT_HEAD~1"}));
}

TEST_F(ProbeTest, UnknownCherryPickAndStale) {
  write_file(repo_ / ".git" / "CHERRY_PICK_HEAD", kId + "\n");
  auto s = probe();
  // Git cannot supply a subject for an unknown id, so the subject stays empty and the pick is
  // still reported.
  EXPECT_EQ(s.in_progress, InProgressOp(ops::CherryPick{kId, "", 1, 1, {}}));
  fs::remove(repo_ / ".git" / "CHERRY_PICK_HEAD");
  EXPECT_FALSE(git_run(repo_, {"merge", "feature"}));
  // The index keeps its unmerged entries when the marker goes, which leaves a conflict that
  // belongs to no operation.
  fs::remove(repo_ / ".git" / "MERGE_HEAD");
  s = probe();
  EXPECT_EQ(s.in_progress, InProgressOp(ops::Stale{{"f.txt"}}));
  EXPECT_FALSE(s.is_merging);
  EXPECT_FALSE(s.conflict_side_revs);
}

TEST_F(ProbeTest, NotARepositoryFailsClassified) {
  TempDir other;
  auto s = get_working_copy_status(handles_, other.path(), vcs::CancellationToken());
  ASSERT_FALSE(s);
  const auto* f = s.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->classification, nullptr);
}

}  // namespace
}  // namespace tw2::git::test
