/*
 * Checks what the status of a working copy reports about HEAD, its entries and an operation in
 * progress, and how commits and branches are named for display. Repositories are real, and where
 * git's behaviour has to be forced, a shell script stands in front of it through a changed
 * git_path. Names and messages that are not UTF-8 run through several tests: they must neither
 * fail a query nor lose the readable rest. The last test holds git at a FIFO to prove that callers
 * at the same time share one status run, so the order of its waits matters.
 */
#include "tw2/git/working_copy_status.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;

// Falls back to an empty status after recording the failure, so later checks in the test still
// run. The error is read only when there is one.
WorkingCopyStatus status_of(const GitRunnerHandles& h, const fs::path& repo) {
  auto s = get_working_copy_status(h, repo, vcs::CancellationToken());
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return s ? *s : WorkingCopyStatus{};
}

TEST(WorkingCopyStatusQuery, UnbornDetachedAndPlainHeads) {
  TempDir tmp;
  const fs::path unborn = tmp / "unborn";
  // A repository without commits has a branch name but no HEAD id, so branch and head_oid have to
  // be reported independently.
  git_ok(tmp.path(), {"init", "-q", "-b", "main", unborn.string()});
  write_file(unborn / "new file.txt", "x");
  git_ok(unborn, {"add", "--", "new file.txt"});
  auto s = status_of(new_handles(), unborn);
  EXPECT_TRUE(s.is_unborn);
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(s.head_oid);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].path, "new file.txt");
  EXPECT_TRUE(s.entries[0].index_status.is(WorkingCopyFileStatus::Kind::Added));
  EXPECT_FALSE(s.entries[0].head_object_id) << "a new file is not in HEAD";

  const fs::path repo = make_repo(tmp / "r");
  // The first 40 characters are the id without the newline that git prints after it.
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  s = status_of(new_handles(), repo);
  EXPECT_FALSE(s.is_unborn);
  EXPECT_EQ(s.head_oid, head);
  git_ok(repo, {"checkout", "-q", "--detach"});
  s = status_of(new_handles(), repo);
  EXPECT_TRUE(s.is_detached);
  EXPECT_FALSE(s.branch);
  // The field is set and holds None: no operation was found, which differs from the field being
  // empty.
  EXPECT_EQ(s.in_progress, InProgressOp(in_progress_ops::None{}));
}

TEST(WorkingCopyStatusQuery, RevisionQueries) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  write_file(repo / "a.txt", "a");
  // The spaces around the message are there to show that the subject comes back trimmed.
  const std::string head = commit_all(repo, "  second change ");
  EXPECT_EQ(commit_subject(h, repo, "HEAD").value_or("?"), "second change");
  auto missing = commit_subject(h, repo, "no-such-rev");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);
  // A revision that looks like an option never reaches git as one.
  EXPECT_FALSE(commit_subject(h, repo, "--output=x"));
  EXPECT_FALSE(fs::exists(repo / "x"));

  git_ok(repo, {"update-ref", "refs/remotes/origin/feature", head});
  // git refuses to delete the branch that is checked out, so HEAD is detached before main is
  // removed.
  git_ok(repo, {"checkout", "-q", "--detach"});
  // main and origin/feature point at the same commit. The local branch wins while it exists, and
  // the remote one is used after it is deleted.
  EXPECT_EQ(branch_name_for_rev(h, repo, head, vcs::CancellationToken()), "main");
  git_ok(repo, {"branch", "-D", "main"});
  EXPECT_EQ(branch_name_for_rev(h, repo, head, vcs::CancellationToken()), "origin/feature");
  EXPECT_EQ(branch_pointing_at(h, repo, "--output=y", vcs::CancellationToken()), std::nullopt);
  EXPECT_FALSE(fs::exists(repo / "y"));
  // In a rebase HEAD comes second, while the cherry-pick test further down expects it first.
  EXPECT_EQ(in_progress_side_revs(in_progress_ops::Rebase{}), (ConflictSideRevs{"REBASE_HEAD", "HEAD"}));
}

// git marks a branch checked out in a linked worktree with "+ ", as it marks
// the current one with "* ": neither marker is part of the name.
TEST(WorkingCopyStatusQuery, ABranchOfAnotherWorktreeIsNamedWithoutItsMarker) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // Both branches point at the same commit, and git lists them in name order: "aside" comes before
  // "main", so the line with the "+ " marker is the one read.
  git_ok(repo, {"worktree", "add", "-q", "-b", "aside", (tmp / "w").string()});
  EXPECT_EQ(branch_name_for_rev(h, repo, head, vcs::CancellationToken()), "aside");
}

// The user's colour and column settings for `git branch` never reach the
// names read from its listing.
TEST(WorkingCopyStatusQuery, BranchNameIgnoresTheUsersListingLayout) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"color.ui", "always"},
      {"color.branch", "always"},
      {"column.ui", "always"},
      {"column.branch", "always"},
  };
  // Each setting gets a new repository, so no earlier setting is still in force.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const auto h = new_handles();
    const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    // A second branch on the same commit gives the column layout two names to put on one line;
    // with a single name the setting could pass unnoticed.
    git_ok(repo, {"branch", "other"});
    git_ok(repo, {"config", c.key, c.value});
    EXPECT_EQ(branch_pointing_at(h, repo, head, vcs::CancellationToken()), "main");
    EXPECT_EQ(branch_name_for_rev(h, repo, head, vcs::CancellationToken()), "main");
  }
}

// git names paths in its warnings as raw bytes; a folder it cannot read whose
// name is not UTF-8 must neither fail a finished status nor hide git's own
// failure behind a decoding error.
TEST(WorkingCopyStatusQuery, WarningNamingANonUtf8FolderKeepsTheOutcome) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "changed.txt", "x");
  const fs::path script = tmp / "git";
  const fs::path fail_flag = tmp / "fail";
  // For a status command the script prints a warning with the byte FF in it (octal 377, left for
  // the shell's printf to produce). It then exits with 128 if the flag file exists, and otherwise
  // goes on to the real git.
  write_file(script, "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n"
                     "  printf \"warning: could not open directory 'd\\377/': Permission denied\\n\" >&2\n"
                     "  [ -e '" + fail_flag.string() + "' ] && exit 128 ;; esac\n"
                     "exec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = script;
  const auto h = GitRunnerHandles::create(config);

  auto ok = get_working_copy_status(h, repo, vcs::CancellationToken());
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->entries.size(), 1u);
  EXPECT_EQ(ok->entries[0].path, "changed.txt");

  // From here on the same script fails after its warning, so the two halves of the test differ
  // only in the exit code.
  write_file(fail_flag, "");
  auto failed = get_working_copy_status(h, repo, vcs::CancellationToken());
  ASSERT_FALSE(failed);
  const auto* f = failed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(f, nullptr) << failed.error().display();
  EXPECT_EQ(f->exit_code, 128);
  // The byte FF has become U+FFFD and the rest of the message is intact, so the caller still sees
  // git's own words and exit code.
  EXPECT_EQ(f->stderr_text, "warning: could not open directory 'd\uFFFD/': Permission denied\n");
  EXPECT_NE(f->classification, nullptr);
}

// An imported history keeps a subject's bytes and a branch name may hold any
// bytes; neither may cost the description its text, their bytes come replaced.
TEST(WorkingCopyStatusQuery, SubjectAndBranchThatAreNotUtf8AreNamed) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  const std::string tree = git_ok(repo, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  // The object is written by hand to control its exact bytes. The E9 is followed by a space, so it
  // cannot be part of a valid UTF-8 sequence, and no encoding header says otherwise.
  write_file(tmp / "commit", "tree " + tree + "\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n\nCaf\xe9 lights\n");
  const std::string id = git_ok(repo, {"hash-object", "-t", "commit", "-w", (tmp / "commit").string()}).substr(0, 40);
  // EF BF BD is U+FFFD in UTF-8: one bad byte becomes one replacement character.
  EXPECT_EQ(commit_subject(h, repo, id).value_or("?"), "Caf\xEF\xBF\xBD lights");
  // main stays on the first commit, so this is the only branch pointing at the new one.
  git_ok(repo, {"branch", "caf\xe9", id});
  EXPECT_EQ(branch_pointing_at(h, repo, id, vcs::CancellationToken()), "caf\xEF\xBF\xBD");
  EXPECT_EQ(branch_name_for_rev(h, repo, id, vcs::CancellationToken()), "caf\xEF\xBF\xBD");
}

// Below the top of the work tree there is no ".git" to read, and git names
// the git folder by its absolute path, which may hold bytes that are no UTF-8.
TEST(WorkingCopyStatusQuery, GitFolderNamedByANonUtf8AbsolutePath) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "caf\xe9");
  write_file(repo / "sub" / "a.txt", "a");
  const std::string pick = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // The marker file alone makes git's state look like an unfinished cherry-pick; no pick has to be
  // run or to conflict.
  write_file(repo / ".git" / "CHERRY_PICK_HEAD", pick + "\n");
  auto s = get_working_copy_status(new_handles(), repo / "sub", vcs::CancellationToken());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(s->entries.size(), 1u);
  // The path counts from the top of the work tree even though the query started in "sub".
  EXPECT_EQ(s->entries[0].path, "sub/a.txt");
  // The markers were read in that folder.
  ASSERT_TRUE(s->in_progress);
  ASSERT_TRUE(std::holds_alternative<in_progress_ops::CherryPick>(*s->in_progress));
  EXPECT_EQ(std::get<in_progress_ops::CherryPick>(*s->in_progress).commit_sha, pick);
  EXPECT_EQ(s->conflict_side_revs, (ConflictSideRevs{"HEAD", "CHERRY_PICK_HEAD"}));
}

// A git that logs each run and holds every status run until `release` is written.
struct CountingGit {
  explicit CountingGit(const TempDir& tmp) : log(tmp / "runs.log"), fifo(tmp / "release"), started(tmp / "started") {
    const fs::path script = tmp / "git";
    // The order in the script matters: log the arguments, create `started`, then block in cat.
    // Once `started` exists, the run is known to be under way and cannot finish before release.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*\" >> '" << log.string() << "'\n"
                          << "case \" $* \" in *\" status \"*) echo x >> '" << started.string() << "'; cat '"
                          << fifo.string() << "' > /dev/null ;; esac\n"
                          << "exec '" << git_config()->git_path.string() << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = script;
    handles = GitRunnerHandles::create(config);
  }
  // Counts lines holding the word between spaces, so "status" does not match inside a longer
  // argument such as "--no-status". The added spaces let it match at either end of a line, and a
  // log that does not exist yet counts as 0.
  int runs_of(std::string_view word) const {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += (" " + line + " ").find(" " + std::string(word) + " ") != std::string::npos;
    return n;
  }
  // Opening a FIFO for writing waits for a reader, so this returns only after a held run has
  // reached its cat. It lets that one run through; the next needs another release.
  void release() const { std::ofstream(fifo) << "go\n"; }
  fs::path log, fifo, started;
  GitRunnerHandles handles;
};

// Polls until some running status has at least n waiters, for about 20 seconds (4000 times 5 ms).
// FAIL returns from this helper only, so the calling test carries on.
void wait_for_status_waiters(StatusFlightTable& table, int n) {
  for (int i = 0; i < 4000; ++i) {
    {
      // Takes the table's mutex first and then the cell's, and gives both up before sleeping so
      // that the callers can get in.
      std::lock_guard lock(table.mutex);
      for (auto& [key, entry] : table.entries) {
        std::lock_guard cell(entry.cell->mutex);
        if (entry.cell->waiters >= n) return;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "no caller joined the running status";
}

TEST(StatusSingleFlight, ConcurrentCallersShareOneGitRun) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "changed.txt", "x");
  CountingGit git(tmp);
  auto first = std::async(std::launch::async,
                          [&] { return get_status_single_flight(git.handles, repo, vcs::CancellationToken()); });
  // The second caller may start only when the first one's git is running; otherwise it could be
  // the one to start the run.
  for (int i = 0; i < 4000 && !fs::exists(git.started); ++i) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async,
                           [&] { return get_status_single_flight(git.handles, repo, vcs::CancellationToken()); });
  // Releasing before the second caller has joined could end the first run too early, and the
  // second would then start its own.
  wait_for_status_waiters(*git.handles.status_flights, 1);
  git.release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->entries.size(), 1u);
  EXPECT_EQ(git.runs_of("status"), 1);

  // A finished flight is never reused: the next caller runs git again.
  std::thread releaser([&] {
    for (int i = 0; i < 4000 && git.runs_of("status") < 2; ++i) std::this_thread::sleep_for(5ms);
    git.release();
  });
  EXPECT_TRUE(get_status_single_flight(git.handles, repo, vcs::CancellationToken()));
  releaser.join();
  EXPECT_EQ(git.runs_of("status"), 2);
}

}  // namespace
}  // namespace tw2::git::test
