/*
 * Tests staging, unstaging and merging an upstream branch with real git in temporary repositories,
 * and with small shell scripts in git's place where its answer has to be fixed. The staging tests
 * check how paths reach git, as arguments or through a list file, by searching the captured log,
 * and read the result from the index with a direct git call. The merge tests start from two
 * branches and use extra commits, local edits and hooks to steer the merge, or the commit that
 * follows it, into success, conflict, failure or cancellation.
 */
#include <chrono>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/pull_merge.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;
namespace k = git_error_kinds;

// Compares the index with HEAD, so a file counts only if its staged content differs from the last
// commit. The output ends in a newline, which leaves an empty last piece to drop.
std::vector<std::string> staged(const fs::path& repo) {
  std::vector<std::string> out;
  const std::string names = git_ok(repo, {"diff", "--cached", "--name-only"});
  for (auto line : split(names, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = make_repo(tmp_ / "r"); }
  // The returned paths are relative to the repository, the form in which the tests hand them to
  // staging. The files are new, so each one staged adds exactly one name to staged().
  std::vector<fs::path> make_files(int n) {
    std::vector<fs::path> paths;
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      write_file(repo_ / name, name);
      paths.emplace_back(name);
    }
    return paths;
  }
  // Looks only at the direct entries of .git, where a list file that was not cleaned up would show
  // by its prefix.
  bool list_file_left() {
    for (const auto& e : fs::directory_iterator(repo_ / ".git"))
      if (e.path().filename().string().starts_with("tw2_")) return true;
    return false;
  }
  // Searches everything captured so far, so a test has to clear the log before the call it asks
  // about; otherwise an earlier call could answer for it.
  bool list_file_used() {
    for (const auto& e : log_capture().snapshot())
      if (e.field("args").find("--pathspec-from-file=") != std::string::npos) return true;
    return false;
  }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(StageTest, TwentyPathsAsArgumentsWithProgress) {
  // 19 files and the picture make 20 paths, the largest number tested that still travels as
  // arguments; the next test shows 21 going through the file.
  auto paths = make_files(19);
  write_file(repo_ / "art" / "hero.png", "png");
  paths.emplace_back("art/hero.png");
  auto channel = std::make_shared<ProgressChannel>(64);
  log_capture().clear();
  ASSERT_TRUE(stage_paths_with_progress(repo_, paths, handles_, ProgressRelay{vcs::CancellationToken(), channel, nullptr}));
  EXPECT_FALSE(list_file_used());
  EXPECT_EQ(staged(repo_).size(), 20u);
  auto updates = channel->drain();
  EXPECT_NE(std::find(updates.begin(), updates.end(), ProgressUpdate::message_no_wrap("Staging hero.png")), updates.end());
  EXPECT_EQ(updates.front().kind, ProgressUpdate::Kind::MessageNoWrap);
}

TEST_F(StageTest, TwentyOnePathsGoThroughTheListFile) {
  auto paths = make_files(21);
  log_capture().clear();
  ASSERT_TRUE(stage_paths_with_progress(repo_, paths, handles_, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  EXPECT_TRUE(list_file_used());
  EXPECT_EQ(staged(repo_).size(), 21u);
  EXPECT_FALSE(list_file_left());
  // The list is now 22 paths long and one does not exist, so git fails while a list file is in
  // use. The file has to be removed on this way out too.
  paths.emplace_back("missing.txt");
  auto failed = stage_paths_with_progress(repo_, paths, handles_, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(list_file_left());
}

// A working folder given relative to this process still finds its list file:
// git, running inside the folder, gets the list by its full path.
TEST_F(StageTest, ListFileFromARelativeFolder) {
  auto paths = make_files(21);
  const fs::path relative = fs::relative(repo_, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  auto added = stage_paths_with_progress(relative, paths, handles_, ProgressRelay{});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(staged(repo_).size(), 21u);
  // Takes back the same 21 paths from the same relative folder, so an empty index difference
  // afterwards shows that each of them was reached.
  auto removed = unstage_paths(handles_, relative, paths);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(staged(repo_).empty());
  EXPECT_FALSE(list_file_left());
}

TEST_F(StageTest, EmptyListDashPathsAndFailures) {
  ASSERT_TRUE(stage_paths_with_progress(repo_, {}, handles_, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  write_file(repo_ / "-rf.txt", "dash");
  // Passed to git without care, this name would be read as options instead of a file.
  const fs::path dash[] = {"-rf.txt"};
  ASSERT_TRUE(stage_paths_with_progress(repo_, dash, handles_, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}));
  EXPECT_EQ(staged(repo_), (std::vector<std::string>{"-rf.txt"}));
  const fs::path missing[] = {"nope.txt"};
  auto failed = stage_paths_with_progress(repo_, missing, handles_, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get_if<ve::CommandFailed>(), nullptr);
  // A failed command carries its classification along, so callers can tell kinds of failure apart
  // without reading git's text.
  EXPECT_NE(failed.error().get_if<ve::CommandFailed>()->classification, nullptr);
}

TEST_F(StageTest, OldGitWithoutOptionsIsRetriedPlain) {
  // Two wordings of the same complaint are covered, and either must lead to a second try.
  for (const char* message : {"error: unknown option `sparse'", "error: invalid option: --sparse"}) {
    const fs::path fake = tmp_ / "fake-git";
    write_file(tmp_ / "message", std::string(message) + "\n");
    // The script looks through its arguments: with --sparse among them it prints the complaint and
    // exits with 129, git's code for wrong usage; otherwise it hands everything to the real git.
    // Success therefore proves that a run without the option followed. The message comes from a
    // file because its backtick and quote would upset the shell if written inline.
    write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = \"--sparse\" ]; then cat '" +
                         (tmp_ / "message").string() + "' >&2; exit 129; fi; done\nexec " +
                         git_config()->git_path.string() + " \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    // A copy is changed, so the shared configuration keeps the real git for the other handles.
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = fake;
    auto handles = GitRunnerHandles::create(config);
    write_file(repo_ / "old.txt", message);
    const fs::path paths[] = {"old.txt"};
    auto result = stage_paths_with_progress(repo_, paths, handles, ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(staged(repo_), (std::vector<std::string>{"old.txt"}));
    // Unstages the file, so the second round has to stage it again and cannot pass on the first
    // round's result.
    git_ok(repo_, {"reset", "-q"});
  }
}

// The update names the last component of what git reports, whatever the
// path's shape: a trailing slash still has a name, ".." has none.
TEST_F(StageTest, ProgressNamesTheLastComponent) {
  const fs::path fake = tmp_ / "fake-git";
  // This script ignores its arguments and stages nothing; only the lines it prints matter here.
  write_file(fake, "#!/bin/sh\nprintf \"add 'art/hero.png'\\nadd 'art/'\\nadd 'a/./b/.'\\nadd 'a/..'\\nremove 'x'\\n\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = fake;
  auto channel = std::make_shared<ProgressChannel>(64);
  const fs::path paths[] = {"art"};
  ASSERT_TRUE(stage_paths_with_progress(repo_, paths, GitRunnerHandles::create(config),
                                        ProgressRelay{vcs::CancellationToken(), channel, nullptr}));
  std::vector<std::string> texts;
  for (const auto& update : channel->drain()) {
    EXPECT_EQ(update.kind, ProgressUpdate::Kind::MessageNoWrap);
    texts.push_back(update.text);
  }
  // Five lines give four updates, as the "remove" line is not an addition. 'a/./b/.' yields b
  // because the dots are skipped, and 'a/..' still sends its update, with nothing after the space.
  EXPECT_EQ(texts, (std::vector<std::string>{"Staging hero.png", "Staging art", "Staging b", "Staging "}));
}

TEST(AddedPathOfLine, Table) {
  EXPECT_EQ(added_path_of_line("add 'art/hero.png'"), "art/hero.png");
  EXPECT_EQ(added_path_of_line("add 'x'"), "x");
  EXPECT_EQ(added_path_of_line("remove 'a.png'"), std::nullopt);
  EXPECT_EQ(added_path_of_line("add a.png"), std::nullopt);
  // A single quote mark must not serve as both the opening and the closing one.
  EXPECT_EQ(added_path_of_line("add '"), std::nullopt);
}

class MergeTest : public ::testing::Test {
 protected:
  // Leaves main one commit behind upstream, so a merge from here is a fast-forward. Tests that
  // need a real merge commit on main first: a new g.txt merges cleanly, while another change to
  // f.txt conflicts.
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    write_file(repo_ / "f.txt", "base\n");
    commit_all(repo_, "base");
    git_ok(repo_, {"checkout", "-q", "-b", "upstream"});
    write_file(repo_ / "f.txt", "upstream\n");
    upstream_ = commit_all(repo_, "upstream");
    git_ok(repo_, {"checkout", "-q", "main"});
  }
  // Cuts off the newline after the 40-digit hash, so the value can be compared with what
  // commit_all returns.
  std::string head() { return git_ok(repo_, {"rev-parse", "HEAD"}).substr(0, 40); }
  GitExpected<void> merge(const vcs::CancellationToken& token = vcs::CancellationToken()) {
    return merge_upstream_with_progress(repo_, "upstream", handles_, ProgressRelay{token, nullptr, nullptr});
  }
  // Git skips a hook that is not executable, so without the permissions the test would run as if
  // there were none.
  void hook(std::string_view name, std::string_view body) {
    const fs::path path = repo_ / ".git" / "hooks" / std::string(name);
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  TempDir tmp_;
  fs::path repo_;
  std::string upstream_;
  GitRunnerHandles handles_ = new_handles();
};

TEST_F(MergeTest, FastForwardSucceeds) {
  ASSERT_TRUE(merge());
  EXPECT_EQ(head(), upstream_);
}

TEST_F(MergeTest, RealMergeIsCommittedWithoutEditorOrSignature) {
  write_file(repo_ / "g.txt", "main side\n");
  commit_all(repo_, "main side");
  // Signing would need a key, and the editor "false" exits with an error, so the commit could not
  // succeed if it used either.
  git_ok(repo_, {"config", "commit.gpgsign", "true"});
  git_ok(repo_, {"config", "core.editor", "false"});
  ASSERT_TRUE(merge());
  EXPECT_EQ(git_ok(repo_, {"rev-list", "--count", "--merges", "HEAD"}), "1\n");
  // Git keeps MERGE_HEAD while a merge is unfinished; its absence shows that the merge was
  // concluded.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
}

TEST_F(MergeTest, ConflictIsSuccessWithoutCommit) {
  write_file(repo_ / "f.txt", "main\n");
  const std::string before = commit_all(repo_, "main change");
  // Both sides changed the same line, so git stops with a conflict. That still counts as success:
  // HEAD has not moved, and MERGE_HEAD marks the merge as waiting to be resolved.
  ASSERT_TRUE(merge());
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
}

TEST_F(MergeTest, LocalChangesRefusalIsClassified) {
  // The edit is not committed, and the merge would overwrite it, so git refuses before it starts.
  // Unlike a conflict, this is reported as an error.
  write_file(repo_ / "f.txt", "dirty\n");
  auto out = merge();
  ASSERT_FALSE(out);
  const auto* f = out.error().get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->classification, nullptr);
  EXPECT_EQ(f->classification->category(), "file_conflict");
}

TEST_F(MergeTest, FailingCommitOfPendingMergeIsAFailure) {
  write_file(repo_ / "g.txt", "main side\n");
  commit_all(repo_, "main side");
  // Git runs this hook for a commit, not for the merge command's own commit, so it strikes the
  // separate commit run. The merge itself is clean, which leaves the hook as the only cause of
  // failure.
  hook("pre-commit", "echo 'error: policy refused' >&2; exit 1");
  auto out = merge();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::CommandFailed>());
}

TEST_F(MergeTest, CancellingTheCommitRunIsCancelled) {
  write_file(repo_ / "g.txt", "main side\n");
  commit_all(repo_, "main side");
  // The marker file tells the test that the commit is under way, and the long sleep keeps it
  // running until the cancel arrives.
  hook("pre-commit", "touch " + (tmp_ / "committing").string() + "; sleep 60");
  vcs::CancellationToken token;
  std::thread canceller([&] {
    // Waits for the marker for at most 800 times 25 ms, about 20 seconds, then cancels anyway so
    // that the thread ends. Cancelling earlier could hit the merge instead of the commit.
    for (int i = 0; i < 800 && !fs::exists(tmp_ / "committing"); ++i) std::this_thread::sleep_for(25ms);
    token.cancel();
  });
  auto out = merge(token);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ve::Cancelled>());
}

}  // namespace
}  // namespace tw2::git::test
