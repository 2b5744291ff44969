/*
 * Runs the stash actions on real repositories and checks what git and the disk show afterwards,
 * not just the returned outcome. A save answers Saved with the stash's index and message, or
 * Nothing with a reason; a failure is an error instead. The tests for chosen paths keep a file
 * outside the selection that is staged in one version and edited to another, so the status line MM
 * other.txt shows that both halves survived. The kill test runs the save in a child process, so
 * that the parent can inspect what a sudden end leaves behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/stash_actions.hpp"
#include "tw2/testing/child_row.hpp"

namespace tw2::git_service::test {
namespace {

TEST(StashActions, SaveListApplyAndPop) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  // An empty list is a selection of nothing and has its own reason, while nullopt stands for the
  // whole working copy.
  EXPECT_EQ(stash_save_action(*service, std::vector<std::string>{}, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::EmptySelection, false}));
  write_file(repo / "loose.txt", "u");
  // An untracked file alone gives nothing to save here; the flag in the outcome tells that there
  // is one.
  EXPECT_EQ(stash_save_action(*service, std::nullopt, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::NothingSaved, true}));
  // With a path list the untracked files elsewhere do not count.
  EXPECT_EQ(stash_save_action(*service, std::vector<std::string>{"README.md"}, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::NothingSaved, false}));

  write_file(repo / "README.md", "edited\n");
  auto saved = stash_save_action(*service, std::nullopt, std::string("my work"), false, ActionContext{});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "my work"}));
  EXPECT_EQ(read_file(repo / "README.md"), "hello\n");
  auto listed = list_stashes(*service);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].branch, "main");

  ASSERT_TRUE(stash_apply_action(*service, 0));
  EXPECT_EQ(read_file(repo / "README.md"), "edited\n");
  // The applied edit is thrown away first, since git does not restore a stash over local changes
  // to the same file. Apply kept the stash, so pop finds it at index 0 again.
  git_ok(repo, {"checkout", "--", "README.md"});
  ASSERT_TRUE(stash_pop_action(*service, 0));
  EXPECT_TRUE(list_stashes(*service)->empty());

  // The stash list is empty by now, yet the error is StateNotReady: the loading state is checked
  // before the stash is looked for.
  service->state().loading = true;
  EXPECT_TRUE(stash_apply_action(*service, 0).error().is<vcs::vcs_errors::StateNotReady>());
  EXPECT_EQ(stash_nothing_reason_name(StashNothingReason::OnlySubmodules), "only_submodules");
  EXPECT_EQ(stash_nothing_reason_message(StashNothingReason::NothingSaved), "There is nothing to stash.");
}

TEST(StashActions, AConflictedIndexRefusesApplyAndPopAndKeepsTheStash) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "README.md", "side\n");
  commit_all(repo, "side");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "README.md", "main\n");
  commit_all(repo, "main");
  // This file exists only in the stash once it is pushed, so its absence at the end shows that
  // nothing was applied.
  write_file(repo / "notes.txt", "kept");
  git_ok(repo, {"add", "notes.txt"});
  git_ok(repo, {"stash", "push", "-q"});
  // Pop drops the stash it applies, so the same id at the end proves that the refusal came before
  // that.
  const std::string stash = git_line(repo, {"rev-parse", "refs/stash"});
  git::GitCommand merge = git::new_git_command(new_handles(), repo);
  merge.add_args({"merge", "-q", "side"});
  // Both branches changed README.md, so the merge has to fail and leave its conflict entries in
  // the index, which the rest of the test needs.
  ASSERT_FALSE(git::run_git_command(std::move(merge), vcs::CancellationToken())) << "the merge conflicts";
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  EXPECT_TRUE(ensure_no_index_conflicts(*service).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_TRUE(stash_apply_action(*service, 0).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_TRUE(stash_pop_action(*service, 0).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_EQ(git_line(repo, {"rev-parse", "refs/stash"}), stash) << "the stash is untouched";
  EXPECT_FALSE(fs::exists(repo / "notes.txt"));
  // A refused action changes no slice, so the listener must have heard nothing.
  EXPECT_TRUE(events->take().empty());
}

// A file name that is no UTF-8 somewhere in the working copy must not keep
// a stash from being applied or popped.
TEST(StashActions, AFileNameThatIsNoUtf8DoesNotBlockApplyOrPop) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "caf\xE9.txt", "latin-1 name");
  write_file(repo / "README.md", "edited\n");
  auto service = make_service(repo);
  auto saved = stash_save_action(*service, std::nullopt, std::string("work"), false, ActionContext{});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "work"}));
  // Apply and pop refuse when the index has conflicts, so a check that stumbled over the odd name
  // would block them both.
  EXPECT_TRUE(ensure_no_index_conflicts(*service));
  auto applied = stash_apply_action(*service, 0);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(read_file(repo / "README.md"), "edited\n");
  git_ok(repo, {"checkout", "--", "README.md"});
  auto popped = stash_pop_action(*service, 0);
  ASSERT_TRUE(popped) << popped.error().display();
  EXPECT_TRUE(list_stashes(*service)->empty());
}

// A stash of chosen paths takes only those; what is staged elsewhere stays
// staged, and a stash git refuses leaves the index as it was.
TEST(StashActions, AStashOfChosenPathsKeepsWhatIsStagedElsewhere) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "chosen.txt", "c\n");
  write_file(repo / "other.txt", "o\n");
  commit_all(repo, "two files");
  // other.txt ends up in three versions: o in HEAD, v1 in the index and v2 on disk. The index
  // version exists nowhere else, so a save that rebuilt the index from disk or HEAD would lose it.
  write_file(repo / "other.txt", "v1\n");
  git_ok(repo, {"add", "other.txt"});
  write_file(repo / "other.txt", "v2\n");
  write_file(repo / "chosen.txt", "c2\n");
  write_file(repo / "new.txt", "n\n");
  auto service = make_service(repo);
  const std::vector<std::string> chosen{"chosen.txt", "new.txt"};

  // git locks a ref by creating this file and fails when it exists already, so the stash is
  // refused when its ref is to be written.
  write_file(repo / ".git" / "refs" / "stash.lock", "");
  ASSERT_FALSE(stash_save_action(*service, chosen, std::string("pick"), false, ActionContext{}));
  // new.txt shows as untracked again, so the failed save left no trace of it in the index.
  // git_line trims the end only, which keeps the leading space of the first line.
  EXPECT_EQ(git_line(repo, {"status", "--porcelain"}), " M chosen.txt\nMM other.txt\n?? new.txt");
  // Without this the second save would run into the same lock.
  fs::remove(repo / ".git" / "refs" / "stash.lock");

  auto saved = stash_save_action(*service, chosen, std::string("pick"), false, ActionContext{});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "pick"}));
  // The colon form reads the index's copy of the file, which must still be v1 while the disk holds
  // v2.
  EXPECT_EQ(git_line(repo, {"show", ":other.txt"}), "v1");
  EXPECT_EQ(read_file(repo / "other.txt"), "v2\n");
  EXPECT_EQ(read_file(repo / "chosen.txt"), "c\n");
  // An untracked file that is chosen by name goes into the stash and leaves the working copy.
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  EXPECT_EQ(git_line(repo, {"status", "--porcelain"}), "MM other.txt");
}

// Ends this process with SIGKILL on the n-th progress update offered to it.
struct KillOnUpdate : git::ProgressSink {
  explicit KillOnUpdate(int n) : left(n) {}
  bool offer(git::ProgressUpdate) override {
    // fetch_sub returns the value before the subtraction: with n = 3 the calls see 3, 2 and 1, and
    // the third one kills. SIGKILL cannot be caught, so no handler or destructor gets to tidy up.
    if (left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
    return true;
  }
  // Atomic, so that offers from several threads are counted right and just one of them sees 1.
  std::atomic<int> left;
};

// Ends this process with SIGKILL when the save takes the service's guard,
// before git runs.
struct KillAtGuard : RepoServiceHook {
  std::shared_ptr<void> action_guard() override {
    ::kill(::getpid(), SIGKILL);
    // Needed for the return type only; the process has ended by then.
    return nullptr;
  }
};

// A process killed while it stashes chosen paths leaves what was staged
// elsewhere staged, no lock behind, and a repository in which the same
// stash then goes through.
TEST(StashActions, AStashOfChosenPathsKilledOnTheWayKeepsWhatIsStagedElsewhere) {
  struct Case {
    const char* name;
    bool at_guard;
    int update;  // with !at_guard: the progress update the kill lands on
  };
  // Three paths are chosen below, so update 1 falls on the first of them and update 3 on the last.
  const Case cases[] = {
      {"before git runs", true, 0},
      {"while the first chosen path is staged", false, 1},
      {"while the last chosen path is staged", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    write_file(repo / "chosen.txt", "c\n");
    write_file(repo / "other.txt", "o\n");
    commit_all(repo, "two files");
    write_file(repo / "other.txt", "v1\n");
    write_file(repo / "added.txt", "a\n");
    // Two kinds of staged change lie outside the selection: an edit of a known file and a new
    // file.
    git_ok(repo, {"add", "other.txt", "added.txt"});
    write_file(repo / "other.txt", "v2\n");
    write_file(repo / "chosen.txt", "c2\n");
    write_file(repo / "new.txt", "n\n");
    write_file(repo / "third.txt", "t\n");
    const std::vector<std::string> chosen{"chosen.txt", "new.txt", "third.txt"};

    // The kill ends the whole process, so the save runs in a child. The lambda's 0 or 1 becomes an
    // exit code only if the kill did not fire.
    const auto ended = tw2::testing::exit_code_in_child(
        [&] {
          auto service = make_service(repo);
          if (c.at_guard) service->add_hook(std::make_shared<KillAtGuard>());
          ActionContext context;
          if (!c.at_guard) context.progress = std::make_shared<KillOnUpdate>(c.update);
          return stash_save_action(*service, chosen, std::string("pick"), false, context) ? 0 : 1;
        },
        2, 60);
    // A value is an exit code, which means that the kill point was not reached and the case tested
    // nothing. The error text then has to name signal 9, so that another crash does not pass for
    // the kill.
    ASSERT_FALSE(ended) << "the stash ran to its end: " << *ended;
    ASSERT_EQ(ended.error(), "crash (signal 9)");

    EXPECT_EQ(git_line(repo, {"show", ":other.txt"}), "v1");
    // Just the files staged beforehand are listed: the interrupted save left none of the chosen
    // paths in the index.
    EXPECT_EQ(git_line(repo, {"diff", "--cached", "--name-only"}), "added.txt\nother.txt");
    // git holds this lock while it writes the index; one left behind would make later git commands
    // that write the index fail.
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
    // A new service over the same folder stands for the next start. It gets no repair step before
    // the same save has to succeed.
    auto service = make_service(repo);
    auto saved = stash_save_action(*service, chosen, std::string("pick"), false, ActionContext{});
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "pick"}));
    // The chosen paths are gone from the status: chosen.txt is back at its committed content, and
    // the two untracked files are in the stash.
    EXPECT_EQ(git_line(repo, {"status", "--porcelain"}), "A  added.txt\nMM other.txt");
    EXPECT_EQ(read_file(repo / "chosen.txt"), "c\n");
  }
}

// git reports a new stash under the branch's name; a name that is no UTF-8
// must not turn a stash that was made into a failure, whole or chosen.
TEST(StashActions, AStashOnABranchNamedInOtherBytesIsReportedSaved) {
  // Both ways of saving are run, since each has to cope with the branch name in what git reports.
  const std::optional<std::vector<std::string>> cases[] = {std::nullopt, std::vector<std::string>{"README.md"}};
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths ? "chosen paths" : "whole working copy");
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    git_ok(repo, {"checkout", "-q", "-b", "caf\xe9"});
    write_file(repo / "README.md", "edited\n");
    auto service = make_service(repo);
    auto saved = stash_save_action(*service, paths, std::string("mine"), false, ActionContext{});
    ASSERT_TRUE(saved) << saved.error().display();
    // git records the stash as "On <branch>: mine". The outcome carries the message without that
    // prefix, so the odd byte is not part of it.
    EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "mine"}));
    EXPECT_EQ(read_file(repo / "README.md"), "hello\n");
    EXPECT_EQ(git_line(repo, {"status", "--porcelain"}), "");
  }
}

}  // namespace
}  // namespace tw2::git_service::test
