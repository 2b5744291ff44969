/*
 * Tests pulling against real repositories: first the state shown before a pull, then the pull
 * itself, its undo and the revision queries beside it. Two clones of one origin provide the
 * incoming and the local side, and results are compared with what plain git says. The tests fix
 * one contract for failures: conflicts stay in progress for the user, while other failures and
 * interruptions leave branch, index and files as they were. Many of them set user options or
 * create file names that would change git's output, to show that the answers do not depend on
 * them.
 */
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include "remote_fixture.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/merge_undo.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/pull.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/push_sync.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git::test {
namespace {

// Sorts its own copy, so a list whose order matters elsewhere in the test is left untouched.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

std::vector<std::string> git_lines(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> out;
  const std::string text = git_ok(dir, std::move(args));
  // Blank lines are skipped because a log with an empty format prints them between commits.
  for (auto line : lines(text))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

// A root commit on either side names its files whatever the user's
// log.showRoot: histories that share no commit, as a local project and a new
// remote of its own.
TEST(PullState, RootCommitsListTheirFilesWhateverTheUsersShowRoot) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // An orphan branch starts without a parent but keeps the index and the files of the old one.
  // Both are cleared in the next steps so that the new root commit holds theirs.txt alone.
  git_ok(repo, {"checkout", "-q", "--orphan", "other"});
  git_ok(repo, {"rm", "-q", "-r", "--cached", "."});
  fs::remove(repo / "README.md");
  write_file(repo / "theirs.txt", "t\n");
  commit_all(repo, "their root");
  git_ok(repo, {"checkout", "-q", "main"});
  // With this setting git's log prints no files for a commit without a parent, which would leave
  // both lists empty.
  git_ok(repo, {"config", "log.showRoot", "false"});
  const auto h = new_handles();

  struct Case {
    const char* range;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"HEAD..other", {"theirs.txt"}},
      {"other..HEAD", {"README.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // A failed listing turns into an empty list, which matches neither expectation, so an error
    // cannot pass.
    EXPECT_EQ(list_files_in_range(h, repo, c.range, std::nullopt).value_or(std::vector<std::string>{}), c.files);
  }
  // The other side is named outright because this repository has no upstream. The null status
  // means that local changes are not looked at.
  const PullStateInfo state = pull_state(h, repo, std::string("other"), nullptr);
  EXPECT_EQ(state.files_to_pull, cases[0].files);
  EXPECT_EQ(state.files_to_push, cases[1].files);
}

TEST(PullState, MatchesPlainGitOnBothSides) {
  TwoClones r;
  // a.txt changes in both incoming commits, to show repeated entries, and shared.txt changes on
  // both sides, to show an overlap.
  r.incoming({{"a.txt", "1"}, {"shared.txt", "theirs"}}, "one");
  r.incoming({{"a.txt", "2"}}, "two");
  r.commit(r.mine, {{"mine.txt", "m"}, {"shared.txt", "mine"}}, "local");
  // This file exists on the incoming side and is not committed here, so it can show up as a
  // pending change in the way but not as a path changed by commits of both sides.
  write_file(r.mine / "a.txt", "dirty");
  const auto h = new_handles();
  auto status = get_status_single_flight(h, r.mine, vcs::CancellationToken());
  ASSERT_TRUE(status);
  const PullStateInfo state = pull_state(h, r.mine, std::nullopt, &*status);

  EXPECT_EQ(state.commits_to_pull, std::stoull(git_ok(r.mine, {"rev-list", "--count", "HEAD..@{upstream}"})));
  EXPECT_EQ(state.commits_to_pull, 2u);
  EXPECT_EQ(state.commits_to_push, 1u);
  // The order and the repetitions must match git's log, so neither list is sorted here.
  EXPECT_EQ(state.files_to_pull, git_lines(r.mine, {"log", "--name-only", "--format=", "HEAD..@{upstream}"}));
  EXPECT_EQ(std::ranges::count(state.files_to_pull, "a.txt"), 2) << "one entry per commit";
  EXPECT_EQ(list_files_in_range(h, r.mine, "HEAD..@{upstream}", std::nullopt).value_or(std::vector<std::string>{}),
            state.files_to_pull);
  // Each file once: what one diff of the incoming side names.
  std::vector<std::string> incoming_once;
  // Three dots compare the upstream with the common ancestor, so the local commit does not appear
  // in the diff. Each line is a status letter, a tab and the name, and the part after the tab is
  // kept.
  for (const auto& line : git_lines(r.mine, {"diff", "--name-status", "HEAD...@{upstream}"}))
    incoming_once.push_back(line.substr(line.find('\t') + 1));
  auto unique = sorted(state.files_to_pull);
  // std::unique removes just neighbouring duplicates, which is why the list was sorted first.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(unique, sorted(incoming_once));
  EXPECT_EQ(sorted(state.files_to_push), (std::vector<std::string>{"mine.txt", "shared.txt"}));
  // Paths changed by commits of both sides land here. The uncommitted a.txt is reported through
  // the flag below instead.
  EXPECT_EQ(state.conflicting_paths, std::vector<std::string>{"shared.txt"});
  EXPECT_TRUE(state.has_conflicting_pending_changes);
  // A path changed on both sides tips the advice to a merge. Where the sides share no path,
  // another test expects a rebase.
  EXPECT_EQ(state.recommended_strategy, PullStrategy::Merge);
  EXPECT_FALSE(state.timed_out);
  EXPECT_FALSE(state.unpublished);
  // Without a status the same repository reports no pending conflict, so a caller that needs the
  // flag has to pass one.
  EXPECT_FALSE(pull_state(h, r.mine, std::nullopt, nullptr).has_conflicting_pending_changes);
}

// Names git quotes in its listings arrive as the bytes the working tree and
// the status use, so a local change to one is seen as touching an incoming file.
TEST(PullState, QuotedNamesAreListedAsTheirBytes) {
  // Git puts such names in quotes and writes special bytes as escapes in its line-based listings.
  // The last name holds a lone 0xE9, which is not UTF-8, so comparing decoded text would lose it.
  const std::string_view names[] = {"say \"hi\".txt", "back\\slash.txt", "tab\tname.txt", "\xc3\xa9t\xc3\xa9.txt",
                                    "caf\xe9.txt"};  // not UTF-8: listed as its bytes
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    TwoClones r;
    // The path changes on both sides and is then edited locally, so a single wrongly decoded name
    // would break each list and the flag.
    r.incoming({{name, "theirs"}}, "theirs");
    r.commit(r.mine, {{name, "mine"}}, "mine");
    write_file(r.mine / name, "dirty");
    const auto h = new_handles();
    auto status = get_status_single_flight(h, r.mine, vcs::CancellationToken());
    ASSERT_TRUE(status) << status.error().display();
    const PullStateInfo state = pull_state(h, r.mine, std::nullopt, &*status);
    const std::vector<std::string> just{std::string(name)};
    EXPECT_EQ(state.files_to_pull, just);
    EXPECT_EQ(state.files_to_push, just);
    EXPECT_EQ(state.conflicting_paths, just);
    EXPECT_TRUE(state.has_conflicting_pending_changes);
    EXPECT_EQ(list_files_in_range(h, r.mine, "HEAD..@{upstream}", std::nullopt).value_or(std::vector<std::string>{}),
              just);
  }
}

// Gives HEAD's commit a signature header. It cannot be verified, which is
// enough: git still reports on it under log.showSignature.
void sign_head(const fs::path& repo) {
  const std::string original = git_ok(repo, {"cat-file", "commit", "HEAD"});
  std::string commit;
  for (auto line : lines(original)) {
    commit.append(line).push_back('\n');
    // The signature belongs among the headers, right after the committer. Its further lines start
    // with a space, which marks them as a continuation of the same header.
    if (line.starts_with("committer "))
      commit += "gpgsig -----BEGIN SSH SIGNATURE-----\n U1NIU0lH\n -----END SSH SIGNATURE-----\n";
  }
  const fs::path file = repo / ".git" / "signed-commit";
  write_file(file, commit);
  // Writes the text as a new commit object and points HEAD's branch at it. The commit therefore
  // gets a new id, and ids read earlier no longer name the tip. The printed id ends in a newline,
  // which must be trimmed before it can be an argument.
  git_ok(repo, {"update-ref", "HEAD", std::string(trim(git_ok(repo, {"hash-object", "-t", "commit", "-w", file.string()})))});
}

TEST(PullState, SignatureReportsAreNoFileNames) {
  TwoClones r;
  r.commit(r.theirs, {{"theirs.txt", "t"}}, "theirs");
  // Signed before the push, since signing replaces the commit and the origin must receive the new
  // one.
  sign_head(r.theirs);
  git_ok(r.theirs, {"push", "-q", "origin", "HEAD:main"});
  git_ok(r.mine, {"fetch", "-q", "origin"});
  r.commit(r.mine, {{"mine.txt", "m"}}, "mine");
  sign_head(r.mine);
  // Makes git's log print a verification report for signed commits, which a reader of plain lines
  // could take for file names.
  git_ok(r.mine, {"config", "log.showSignature", "true"});
  const auto h = new_handles();
  const PullStateInfo state = pull_state(h, r.mine, std::nullopt, nullptr);
  EXPECT_EQ(state.files_to_pull, std::vector<std::string>{"theirs.txt"});
  EXPECT_EQ(state.files_to_push, std::vector<std::string>{"mine.txt"});
  EXPECT_TRUE(state.conflicting_paths.empty());
  // No path was changed on both sides, so a rebase is advised. A stray report line in both lists
  // would count as a shared path and turn this into a merge.
  EXPECT_EQ(state.recommended_strategy, PullStrategy::Rebase);
  EXPECT_EQ(state.commits_to_pull, 1u);
  EXPECT_EQ(state.commits_to_push, 1u);
  EXPECT_EQ(list_files_in_range(h, r.mine, "HEAD..@{upstream}", std::nullopt).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"theirs.txt"});
}

// Every log read, not only the pull state's listings.
TEST(PullState, SignatureReportsStayOutOfEveryLogRead) {
  TwoClones r;
  r.commit(r.mine, {{"mine.txt", "m"}}, "the subject");
  sign_head(r.mine);
  git_ok(r.mine, {"config", "log.showSignature", "true"});
  const auto h = new_handles();
  auto subject = commit_subject(h, r.mine, "HEAD");
  ASSERT_TRUE(subject) << subject.error().display();
  EXPECT_EQ(*subject, "the subject");
}

TEST(PullState, BranchesWithoutUpstream) {
  TwoClones r;
  const auto h = new_handles();
  r.commit(r.mine, {{"x.txt", "x"}}, "local");
  // One local commit and nothing incoming: no shared path, so the advice is a rebase.
  EXPECT_EQ(pull_state(h, r.mine, std::nullopt, nullptr).recommended_strategy, PullStrategy::Rebase);

  git_ok(r.mine, {"checkout", "-q", "-b", "feature"});
  r.commit(r.mine, {{"y.txt", "y"}}, "feature work");
  PullStateInfo fresh = pull_state(h, r.mine, std::nullopt, nullptr);
  EXPECT_TRUE(fresh.unpublished);
  // The branch has no upstream to compare with, so commits that no remote-tracking ref contains
  // are counted. These are "local" and "feature work".
  EXPECT_EQ(fresh.commits_to_push, 2u) << "commits on no remote-tracking ref";
  EXPECT_EQ(fresh.commits_to_pull, 0u);
  EXPECT_TRUE(fresh.timed_out) << "any failure of the incoming listing is reported through timed_out";
  EXPECT_TRUE(fresh.files_to_pull.empty());
  // A caller that saw the upstream fail to resolve spares the runs, not the answer.
  EXPECT_EQ(pull_state(h, r.mine, std::nullopt, nullptr, false), fresh);

  // An upstream whose remote-tracking ref is missing resolves to nothing either.
  git_ok(r.mine, {"config", "branch.feature.remote", "origin"});
  // Together these two settings name an upstream, but nothing was fetched for it, so the tracking
  // ref does not exist. The count falls back to the same rule as before and stays 2.
  git_ok(r.mine, {"config", "branch.feature.merge", "refs/heads/feature"});
  PullStateInfo missing = pull_state(h, r.mine, std::nullopt, nullptr);
  EXPECT_EQ(missing.commits_to_push, 2u);
  EXPECT_EQ(pull_state(h, r.mine, std::nullopt, nullptr, false), missing);

  git_ok(r.mine, {"checkout", "-q", "--detach"});
  PullStateInfo detached = pull_state(h, r.mine, std::nullopt, nullptr);
  // Without a branch there is nothing to publish, so the count is 0 even though both commits are
  // still on no remote.
  EXPECT_EQ(detached.commits_to_push, 0u);
  EXPECT_FALSE(detached.unpublished);
  EXPECT_EQ(pull_state(h, r.mine, std::nullopt, nullptr, false), detached);

  // A repository without any remote has no tracking refs, and by the plain rule its whole history
  // would count as unpushed. The answer is 0 and not unpublished.
  const fs::path lonely = make_repo(r.tmp / "lonely");
  PullStateInfo alone = pull_state(h, lonely, std::nullopt, nullptr);
  EXPECT_EQ(alone.commits_to_push, 0u);
  EXPECT_FALSE(alone.unpublished);
  EXPECT_EQ(alone.recommended_strategy, PullStrategy::Merge);
  EXPECT_EQ(pull_state(h, lonely, std::nullopt, nullptr, false), alone);
}

TEST(PullState, CountTextRules) {
  // One newline at the end and a leading plus are accepted. A lone sign, a negative number,
  // trailing text or nothing gives 0. So does the last value, which is above the 64-bit limit of
  // 18446744073709551615 and must neither wrap nor saturate.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"12\n", 12}, {"+12", 12}, {"12x", 0}, {"+", 0}, {"-", 0}, {"-3", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_commit_count(text), want) << text;
}

TEST(RemoteGetUrl, KnownAndMissing) {
  TwoClones r;
  const auto h = new_handles();
  EXPECT_EQ(git_remote_get_url(h, r.mine, "origin"), r.origin.string());
  EXPECT_FALSE(git_remote_get_url(h, r.mine, "nope"));
  // A name that looks like an option must give an error, not git's help text as an address.
  EXPECT_FALSE(git_remote_get_url(h, r.mine, "--help"));
}

// Each test gets a fixture object of its own, so the clones start fresh and no test sees the
// commits of another.
struct PullFixture : ::testing::Test {
  TwoClones r;
  GitRunnerHandles h = new_handles();
  // Without a target the pull follows the branch's upstream. The empty relay means that no
  // progress is reported and no one cancels.
  GitExpected<PullOutcome> pull(PullStrategy strategy, std::optional<std::string> target = std::nullopt) {
    return git_pull(h, r.mine, PullRequest{std::move(target), std::nullopt, strategy}, ProgressRelay{});
  }
  std::string head() { return std::string(trim(git_ok(r.mine, {"rev-parse", "HEAD"}))); }
  // Looks in the resolved git folder for the traces git leaves during an operation: the MERGE_HEAD
  // file of a merge or the rebase-merge folder of a rebase.
  bool in_progress(std::string_view marker) { return marker_exists(resolve_git_dir(r.mine) / marker); }
};

TEST_F(PullFixture, RebaseWithoutLocalCommitsFastForwards) {
  r.incoming({{"a.txt", "1"}}, "one");
  r.incoming({{"b.txt", "2"}}, "two");
  auto out = pull(PullStrategy::Rebase);
  ASSERT_TRUE(out) << out.error().display();
  // The fields are the number of new commits, the fast-forward flag and the rebased flag. With no
  // local commit to replay, a rebase request is reported as a fast-forward of two commits and not
  // as a rebase.
  EXPECT_EQ(*out, (PullOutcome{2, true, false}));
  EXPECT_EQ(head(), trim(git_ok(r.mine, {"rev-parse", "@{upstream}"})));
}

TEST_F(PullFixture, RebaseKeepsLocalCommitsAndUncommittedWork) {
  r.incoming({{"a.txt", "1"}}, "one");
  r.commit(r.mine, {{"mine.txt", "m"}}, "local");
  // Git does not start a plain rebase over changed tracked files, so the pull has to set this edit
  // aside and bring it back.
  write_file(r.mine / "README.md", "edited, not committed\n");
  auto out = pull(PullStrategy::Rebase);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->rebased);
  EXPECT_TRUE(out->fast_forward);
  // The result is 1 although HEAD gained two commits compared with before, the incoming one and
  // the replayed local one.
  EXPECT_EQ(out->new_commit_count, 1u);
  EXPECT_EQ(read_file(r.mine / "README.md"), "edited, not committed\n");
  EXPECT_EQ(trim(git_ok(r.mine, {"rev-list", "--count", "@{upstream}..HEAD"})), "1");
  EXPECT_EQ(trim(git_ok(r.mine, {"rev-list", "--count", "HEAD..@{upstream}"})), "0");
}

TEST_F(PullFixture, MergeFastForwardsOrMakesAMergeCommit) {
  for (bool local_commit : {false, true}) {
    SCOPED_TRACE(local_commit ? "with a local commit" : "without local commits");
    // The flag prints as 0 or 1, so each round brings a file of its own. The second round builds
    // on the history of the first.
    r.incoming({{"in-" + std::to_string(local_commit) + ".txt", "in"}}, "theirs");
    if (local_commit) r.commit(r.mine, {{"mine.txt", "m"}}, "local");
    write_file(r.mine / "README.md", "edited, not committed\n");
    const std::string before = head();
    auto out = pull(PullStrategy::Merge);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(out->rebased);
    // Without a local commit the branch just moves forward by 1. With one, a merge commit is
    // needed and the count becomes 2.
    EXPECT_EQ(out->fast_forward, !local_commit);
    EXPECT_EQ(out->new_commit_count, local_commit ? 2u : 1u) << "the incoming commit and the merge commit";
    EXPECT_EQ(trim(git_ok(r.mine, {"rev-list", "--count", "HEAD..@{upstream}"})), "0");
    // This command answers through its exit code and prints nothing. It shows that the old tip is
    // still part of the history, so no local commit was rewritten.
    EXPECT_EQ(trim(git_ok(r.mine, {"merge-base", "--is-ancestor", before, "HEAD"})), "");
    EXPECT_EQ(trim(git_ok(r.mine, {"rev-list", "--count", "--merges", before + "..HEAD"})), local_commit ? "1" : "0");
    EXPECT_EQ(read_file(r.mine / "README.md"), "edited, not committed\n");
    EXPECT_FALSE(in_progress("MERGE_HEAD"));
    // Drops the edit so that the next round starts with no change to tracked files and makes its
    // own.
    git_ok(r.mine, {"checkout", "-q", "--", "README.md"});
  }
}

// The judgement reads the abbreviated id and subject only: names of refs that
// a user's log.decorate setting would print beside them are not part of it.
TEST_F(PullFixture, AFastForwardIsJudgedByTheSubjectNotByRefNames) {
  const std::string incoming = r.incoming({{"a.txt", "1"}}, "plain subject");
  git_ok(r.mine, {"config", "log.decorate", "short"});
  // With short decoration a log line for this commit would also show the tag, whose name contains
  // the word "merge", although the subject does not.
  git_ok(r.mine, {"tag", "merge-ready", incoming});
  auto out = pull(PullStrategy::Merge);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (PullOutcome{1, true, false}));
}

// A user's log output encoding (a legacy one prints the subject in other
// bytes than UTF-8) changes nothing in the judgement: the runner reads the
// subject in UTF-8 whatever it is.
TEST_F(PullFixture, AFastForwardIsJudgedWhateverTheLogOutputEncoding) {
  r.incoming({{"a.txt", "1"}}, "caf\u00e9 au lait");
  // With this encoding git would print the accented letter as the single byte E9. The check below
  // expects C3 A9, its UTF-8 form.
  git_ok(r.mine, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
  GitCommand subject = new_git_command(h, r.mine);
  subject.add_args({"log", "-1", "--format=%s", "FETCH_HEAD"});
  // Read as raw bytes, so no decoding step can hide which encoding git really used.
  auto raw = run_git_command_bytes(std::move(subject), vcs::CancellationToken());
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->stdout_bytes, "caf\xc3\xa9 au lait\n");
  auto out = pull(PullStrategy::Merge);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (PullOutcome{1, true, false}));
}

TEST_F(PullFixture, RebaseIfPossibleMergesWhenBothSidesChangedAFile) {
  // The one path touched on both sides is t.txt, as shared.txt and shared2.txt are different
  // files. Both sides add it with the same content, so git can merge without a conflict while the
  // overlap still rules out the rebase.
  r.incoming({{"shared.txt", "theirs\n"}, {"t.txt", "t"}}, "theirs");
  r.commit(r.mine, {{"shared2.txt", "x"}}, "local");
  // Change the same file on a different line range so the merge is clean.
  r.commit(r.mine, {{"t.txt", "t"}}, "also adds t");
  auto out = pull(PullStrategy::RebaseIfPossible);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->rebased);
  EXPECT_FALSE(out->fast_forward) << "a merge commit";
  EXPECT_EQ(trim(git_ok(r.mine, {"rev-list", "--count", "--merges", "-1", "HEAD"})), "1");
  EXPECT_FALSE(in_progress("MERGE_HEAD"));
}

TEST_F(PullFixture, ConflictsLeaveTheOperationInProgress) {
  for (PullStrategy strategy : {PullStrategy::Rebase, PullStrategy::Merge}) {
    SCOPED_TRACE(pull_strategy_name(strategy));
    const std::string name(pull_strategy_name(strategy));
    // The strategy's name is part of the content, so the second round makes a new change on both
    // sides and conflicts again.
    r.incoming({{"c.txt", "theirs " + name + "\n"}}, "theirs");
    r.commit(r.mine, {{"c.txt", "mine " + name + "\n"}}, "mine");
    auto out = pull(strategy);
    // A conflict counts as a successful pull: the call returns a value, and the marker files tell
    // the caller that the user has to finish the work.
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(in_progress(strategy == PullStrategy::Rebase ? "rebase-merge" : "MERGE_HEAD"));
    EXPECT_TRUE(contains(read_file(r.mine / "c.txt"), "<<<<<<<"));
    // A second pull refuses instead of aborting the user's operation.
    auto again = pull(strategy);
    ASSERT_FALSE(again);
    EXPECT_TRUE(in_progress(strategy == PullStrategy::Rebase ? "rebase-merge" : "MERGE_HEAD"));
    // Ends the operation left open on purpose, since the next round could not start its commits in
    // the middle of it.
    git_ok(r.mine, {strategy == PullStrategy::Rebase ? "rebase" : "merge", "--abort"});
  }
}

TEST_F(PullFixture, FailuresAreAbortedAndKeepLocalWork) {
  // The incoming commit changes a file that has uncommitted edits here. Git refuses such a merge
  // before it writes anything, which is a failure and not a conflict to resolve.
  r.incoming({{"README.md", "theirs\n"}}, "theirs");
  write_file(r.mine / "README.md", "precious\n");
  const std::string before = head();
  auto out = pull(PullStrategy::Merge);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error_class(), "file_conflict") << out.error().display();
  EXPECT_EQ(read_file(r.mine / "README.md"), "precious\n");
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(in_progress("MERGE_HEAD"));

  // The new branch has no upstream and no target is given, so there is nothing to pull from. The
  // uncommitted edit must survive this failure too.
  git_ok(r.mine, {"checkout", "-q", "-b", "no-upstream"});
  auto none = pull(PullStrategy::Rebase);
  ASSERT_FALSE(none);
  EXPECT_EQ(read_file(r.mine / "README.md"), "precious\n");
}

// Conflicts already in the index (a stash that did not apply cleanly) make
// git refuse the step before it starts: a failed pull, the conflicts kept.
TEST_F(PullFixture, ConflictsAlreadyInTheIndexFailThePull) {
  // The incoming file has nothing to do with the conflicted one, so the unmerged entry in the
  // index is the one reason for the pull to fail.
  r.incoming({{"t.txt", "t"}}, "theirs");
  write_file(r.mine / "README.md", "stashed\n");
  git_ok(r.mine, {"stash", "-q"});
  r.commit(r.mine, {{"README.md", "mine\n"}}, "mine");
  // The stash and the new commit both change README.md, so applying the stash stops with conflict
  // markers in the file and an unmerged index entry. The command is expected to fail.
  ASSERT_FALSE(git_run(r.mine, {"stash", "pop", "-q"}));
  const std::string before = head();
  const std::string conflicted = read_file(r.mine / "README.md");
  for (PullStrategy strategy : {PullStrategy::Merge, PullStrategy::Rebase}) {
    SCOPED_TRACE(pull_strategy_name(strategy));
    auto out = pull(strategy);
    EXPECT_FALSE(out) << "nothing was pulled";
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(fs::exists(r.mine / "t.txt"));
    EXPECT_EQ(read_file(r.mine / "README.md"), conflicted);
    // The filter lists unmerged paths. An undo that reset the index would empty this list and lose
    // the state the user still has to resolve.
    EXPECT_EQ(git_lines(r.mine, {"diff", "--name-only", "--diff-filter=U"}), std::vector<std::string>{"README.md"});
  }
}

TEST_F(PullFixture, AMergeThatCannotBeCommittedFailsAndIsUndone) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  r.commit(r.mine, {{"m.txt", "m"}}, "mine");
  write_file(r.mine / "notes.txt", "uncommitted, untracked\n");
  // The hook lets the merge be prepared and then rejects its message, so files and index are
  // already changed when the commit fails.
  write_file(r.mine / ".git" / "hooks" / "commit-msg", "#!/bin/sh\necho 'no merges today' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the merge would then go through.
  fs::permissions(r.mine / ".git" / "hooks" / "commit-msg", fs::perms::owner_all);
  const std::string before = head();
  auto out = pull(PullStrategy::Merge);
  ASSERT_FALSE(out) << "the prepared merge was never committed";
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(in_progress("MERGE_HEAD"));
  // Unlike a conflict, this leaves nothing for the user to resolve, so the prepared file is taken
  // away again while the untracked note stays.
  EXPECT_FALSE(fs::exists(r.mine / "t.txt"));
  EXPECT_EQ(read_file(r.mine / "notes.txt"), "uncommitted, untracked\n");
}

// A fast-forward that moved the branch before it was stopped: the undo
// takes the branch back as well as the files it wrote.
TEST_F(PullFixture, AnUndoTakesBackAFastForwardThatMovedTheBranch) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  const std::string before = head();
  // Planned before the merge, because the plan records the commit to return to and the files that
  // the merge will touch.
  const auto plan = plan_merge_undo(h, r.mine, "@{upstream}");
  ASSERT_TRUE(plan);
  git_ok(r.mine, {"merge", "-q", "--ff-only", "@{upstream}"});
  ASSERT_NE(head(), before);
  auto undone = undo_interrupted_merge(h, r.mine, *plan);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(fs::exists(r.mine / "t.txt"));
  // An empty status shows that the index was put back as well, not just the branch and the files.
  EXPECT_EQ(git_ok(r.mine, {"status", "--porcelain"}), "");
}

// Names that are not UTF-8 are planned and put back by their bytes.
TEST_F(PullFixture, AnUndoTakesBackFilesNamedOutsideUtf8) {
  r.incoming({{"caf\xe9.txt", "mine"}}, "latin-1 name");
  // Merging the first commit makes the accented file part of HEAD. The second commit then changes
  // it and adds another, so the plan gets one path of each kind.
  git_ok(r.mine, {"merge", "-q", "--ff-only", "@{upstream}"});
  r.incoming({{"caf\xe9.txt", "theirs"}, {"new/na\xefve.txt", "n"}}, "theirs");
  const std::string before = head();
  const auto plan = plan_merge_undo(h, r.mine, "@{upstream}");
  ASSERT_TRUE(plan);
  // Files that HEAD already has are restored to their old content, while added ones are deleted,
  // so a path in the wrong list would be lost or left behind.
  EXPECT_EQ(plan->tracked, (std::vector<fs::path>{"caf\xe9.txt"}));
  EXPECT_EQ(plan->added, (std::vector<fs::path>{"new/na\xefve.txt"}));
  git_ok(r.mine, {"merge", "-q", "--ff-only", "@{upstream}"});
  auto undone = undo_interrupted_merge(h, r.mine, *plan);
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(head(), before);
  EXPECT_EQ(read_file(r.mine / "caf\xe9.txt"), "mine");
  // The folder was created by the merge as well, so it has to go along with its file.
  EXPECT_FALSE(fs::exists(r.mine / "new"));
  EXPECT_EQ(git_ok(r.mine, {"status", "--porcelain"}), "");
}

TEST_F(PullFixture, APullCountsItsCommitsBesideAFileNamedHead) {
  r.incoming({{"a.txt", "1"}}, "one");
  r.incoming({{"b.txt", "2"}}, "two");
  // The untracked file shares its name with the revision that the commit count starts from. The
  // count must still be 2.
  write_file(r.mine / "HEAD", "untracked");
  auto out = pull(PullStrategy::Rebase);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (PullOutcome{2, true, false}));
}

// The plan compares HEAD's commit id with the target: a file of that name
// must not make git refuse the comparison.
TEST_F(PullFixture, AnUndoPlanBesideAFileNamedLikeTheHeadCommit) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  write_file(r.mine / head(), "named like HEAD's commit");
  const auto plan = plan_merge_undo(h, r.mine, "@{upstream}");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->head, head());
  EXPECT_EQ(plan->added, (std::vector<fs::path>{"t.txt"}));
}

TEST_F(PullFixture, NothingToPullAndHostileTargets) {
  auto out = pull(PullStrategy::Merge);
  ASSERT_TRUE(out) << out.error().display();
  // Nothing incoming is a success with a count of 0, not an error.
  EXPECT_EQ(out->new_commit_count, 0u);
  const std::string before = head();
  const auto branches = git_ok(r.mine, {"branch", "-a"});
  // The first three would act as options if they reached git as plain words, and the last holds a
  // line break. All must be turned down before they change anything, which the saved tip and
  // branch list confirm.
  for (std::string target : {"-D", "--delete", "--abort", "a\nb"}) {
    auto hostile = pull(PullStrategy::Merge, target);
    EXPECT_FALSE(hostile) << target;
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(git_ok(r.mine, {"branch", "-a"}), branches);
}

// A pull stopped while git writes the working tree: git is held inside the
// smudge filter of the last file it writes (the filter tells git's process
// id through a FIFO, then waits on one nobody writes), and there it is
// cancelled or killed. Files before it are written by then; the index and
// the branch may or may not have moved. Whatever the step, the repository
// is left as it was before the pull, local work included.
TEST_F(PullFixture, APullStoppedWhileGitWritesLeavesTheRepositoryAsBefore) {
  struct Case {
    const char* name;
    bool kill;          // SIGKILL to git's process group; else the pull's token is cancelled
    bool local_commit;  // a true merge or a rebase instead of a fast-forward
    PullStrategy strategy;
  } cases[] = {{"cancelled fast-forward", false, false, PullStrategy::Merge},
               {"killed fast-forward", true, false, PullStrategy::Merge},
               {"cancelled merge", false, true, PullStrategy::Merge},
               {"killed merge", true, true, PullStrategy::Merge},
               {"cancelled rebase", false, true, PullStrategy::Rebase},
               {"killed rebase", true, true, PullStrategy::Rebase}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own clones, because the filter, the FIFOs and the history must not carry
    // over. The fixture's handles are reused.
    TwoClones two;
    const std::string n = std::to_string(round++);
    // Git writes files in the order of their paths, so the name starting with z comes after the
    // other two. They are on disk by the time the filter holds git.
    two.incoming({{"README.md", "changed upstream\n"}, {"dir/deep/new.txt", "new\n"}, {"z-held.txt", "held\n"}},
                 "upstream");
    if (c.local_commit) two.commit(two.mine, {{"mine.txt", "mine\n"}}, "local");
    write_file(two.mine / "draft.txt", "local work\n");
    const fs::path tell = two.tmp / "tell.fifo", never = two.tmp / "never.fifo";
    ASSERT_EQ(::mkfifo(tell.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    // Attributes kept in the git folder bind the file to the filter without adding a file to the
    // working tree, so the status is not affected.
    write_file(resolve_git_dir(two.mine) / "info" / "attributes", "z-held.txt filter=hold\n");
    // The filter runs in a shell started by git, so its parent id is git's. Opening a FIFO for
    // reading blocks until someone writes, and no one writes to the second one, so git stays held.
    git_ok(two.mine, {"config", "filter.hold.smudge", "echo $PPID > '" + tell.string() + "'; cat '" + never.string() + "'"});
    // Gathers what a stopped pull could disturb into one text: branch name and tip, stash list,
    // untracked and ignored files, the content of two files, and leftover folders, locks and
    // operation markers. A leftover stash would reveal local work that was set aside and not
    // brought back.
    auto snapshot = [&] {
      std::string out = git_ok(two.mine, {"rev-parse", "--symbolic-full-name", "HEAD"}) + git_ok(two.mine, {"rev-parse", "HEAD"});
      out += git_ok(two.mine, {"stash", "list"});
      out += git_ok(two.mine, {"status", "--porcelain", "--untracked-files=all", "--ignored"});
      out += read_file(two.mine / "README.md") + read_file(two.mine / "draft.txt");
      for (const char* p : {"dir", "z-held.txt", ".git/MERGE_HEAD", ".git/index.lock", ".git/rebase-merge"})
        if (fs::exists(two.mine / p)) out += std::string(p) + " is there\n";
      return out;
    };
    const std::string before = snapshot();

    vcs::CancellationToken token;
    // The pull blocks until git ends, so it runs on another thread while this one waits for the
    // filter and stops it.
    auto pulled = std::async(std::launch::async, [&] {
      return git_pull(h, two.mine, PullRequest{std::nullopt, std::nullopt, c.strategy},
                      ProgressRelay{token, nullptr, nullptr});
    });
    pid_t git_pid = 0;
    {
      std::ifstream told(tell);  // opens once the filter runs
      told >> git_pid;
    }
    ASSERT_GT(git_pid, 0);
    if (c.kill) {
      // A negative number addresses a whole process group. It works with git's id because the
      // runner starts git as the leader of a group of its own, so the filter's shell and cat die
      // with it.
      ASSERT_EQ(::kill(-git_pid, SIGKILL), 0);
    } else {
      token.cancel();
    }
    // Waits until the pull has returned, which includes its clean-up. A snapshot taken sooner
    // could catch the undo halfway.
    auto out = pulled.get();
    ASSERT_FALSE(out) << "the pull was stopped";
    // A killed git just has to make the pull fail, and the kind of error is not fixed. A cancelled
    // one must be reported as such.
    if (!c.kill) {
      EXPECT_TRUE(out.error().is<vcs::vcs_errors::Cancelled>()) << out.error().display();
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file(two.mine / "draft.txt"), "local work\n");

    // Nothing is left in the way of the same pull run to its end.
    git_ok(two.mine, {"config", "--unset", "filter.hold.smudge"});
    // With its command unset the filter passes content through unchanged, so this run is not held.
    // It would fail if a lock, an open operation or a stray file had been left.
    auto again = git_pull(h, two.mine, PullRequest{std::nullopt, std::nullopt, c.strategy}, ProgressRelay{});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(read_file(two.mine / "dir" / "deep" / "new.txt"), "new\n");
    EXPECT_EQ(read_file(two.mine / "README.md"), "changed upstream\n");
  }
}

// Files named like the revisions git is asked about ("HEAD", a branch, a
// commit id) make a revision without a closing "--" ambiguous to git.
TEST(RevisionQueries, AnswerBesideFilesNamedLikeTheirRevisions) {
  TwoClones r;
  const auto h = new_handles();
  git_ok(r.mine, {"checkout", "-q", "-b", "feature"});
  r.commit(r.mine, {{"HEAD", "h"}, {"main", "m"}, {"feature/x.txt", "f"}}, "named like revisions");
  r.incoming({{"theirs.txt", "t"}}, "theirs");
  // The merge commit is forced so that the history has exactly one first-parent merge for the last
  // two cases to find.
  git_ok(r.mine, {"merge", "-q", "--no-ff", "-m", "merged", "origin/main"});
  const std::string tip(trim(git_ok(r.mine, {"rev-parse", "HEAD"})));
  // The file is named after the merge commit's id, so asking for that commit's subject is
  // ambiguous too. This commit becomes the new tip, which is why the two subject cases differ.
  r.commit(r.mine, {{tip, "id"}}, "named like a commit");
  // Leaves one uncommitted change, so the numstat comparison with HEAD has a single entry, whose
  // path is also "HEAD".
  write_file(r.mine / "HEAD", "changed");

  // Each query is wrapped so that it yields text, with an error turned into its message. A failing
  // case then prints what git complained about, and the other cases still run.
  const struct {
    std::string_view what;
    std::function<std::string()> answer;
    std::string expected;
  } cases[] = {
      {"commits to push without upstream",
       [&] { return std::to_string(pull_state(h, r.mine, std::nullopt, nullptr).commits_to_push); }, "3"},
      {"has unpushed commits",
       [&] {
         // The answer is a yes or no, so true becomes "1".
         auto out = has_unpushed_commits(h, r.mine, vcs::CancellationToken());
         return out ? std::to_string(*out) : out.error().display();
       },
       "1"},
      {"numstat against a revision",
       [&] {
         auto out = diff_numstat(h, r.mine, {.rev = "HEAD"});
         if (!out) return out.error().display();
         return out->size() == 1 ? (*out)[0].path : std::to_string(out->size()) + " files";
       },
       "HEAD"},
      {"subject of HEAD",
       [&] {
         auto out = commit_subject(h, r.mine, "HEAD");
         return out ? *out : out.error().display();
       },
       "named like a commit"},
      {"subject of a commit id",
       [&] {
         auto out = commit_subject(h, r.mine, tip);
         return out ? *out : out.error().display();
       },
       "merged"},
      {"first-parent merges", [&] { return std::to_string(first_parent_merges(h, r.mine, "HEAD").size()); }, "1"},
      {"first-parent merges of a branch",
       [&] { return std::to_string(first_parent_merges(h, r.mine, "feature").size()); }, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.what;
}

}  // namespace
}  // namespace tw2::git::test
