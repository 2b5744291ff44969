#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "service_fixture.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git_service/actions/merge_into_current.hpp"
#include "tw2/git_service/actions/switch_branch.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service::test {
namespace {

// A repository "work" cloned from a bare "origin" that holds main and feature.
class SwitchMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = make_repo(tmp_.path() / "seed");
    git_ok(seed, {"checkout", "-b", "feature"});
    write_file(seed / "feature.txt", "feature\n");
    commit_all(seed, "feature work");
    git_ok(seed, {"checkout", "main"});
    origin_ = make_bare_clone(seed, tmp_.path() / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), "work"});
    work_ = tmp_.path() / "work";
    service_ = make_service(work_, events_);
  }
  std::string rev(const std::string& name) { return git_line(work_, {"rev-parse", name}); }
  std::string stash_list() { return git_line(work_, {"stash", "list", "--format=%gs"}); }
  git::GitExpected<BranchSwitchOutcome> switch_to(std::string_view target, bool bring = true) {
    return switch_branch_action(*service_, git::ProgressRelay{}, target, bring);
  }
  git::GitExpected<MergeOutcome> merge(std::string_view source, MergeStrategy strategy = MergeStrategy::Merge,
                                       bool no_commit = false) {
    return merge_into_current_action(*service_, git::ProgressRelay{}, source, strategy, no_commit);
  }
  // Pushes `count` commits to origin's main from another clone.
  void advance_origin_main(int count) {
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), "other"});
    const fs::path other = tmp_.path() / "other";
    for (int i = 0; i < count; ++i) {
      write_file(other / ("up" + std::to_string(i) + ".txt"), "up\n");
      commit_all(other, "upstream " + std::to_string(i));
    }
    git_ok(other, {"push", "-q", "origin", "main"});
  }

  TempDir tmp_;
  fs::path origin_, work_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(SwitchMergeTest, SwitchBringsChangesAlong) {
  write_file(work_ / "README.md", "edited\n");
  write_file(work_ / "untracked.txt", "new\n");
  auto outcome = switch_to("origin/feature");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "feature");
  EXPECT_EQ(git_line(work_, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  EXPECT_EQ(read_file(work_ / "README.md"), "edited\n");
  EXPECT_EQ(read_file(work_ / "untracked.txt"), "new\n");
  EXPECT_EQ(stash_list(), "");
  EXPECT_FALSE(outcome->restore_warning);
  EXPECT_FALSE(outcome->fast_forward);
}

TEST_F(SwitchMergeTest, SwitchCanLeaveChangesInTheStash) {
  write_file(work_ / "README.md", "edited\n");
  auto outcome = switch_to("origin/feature", false);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(stash_list(), "On main: Autostash on switching to origin/feature");
  EXPECT_EQ(git_line(work_, {"status", "--porcelain"}), "");
  EXPECT_FALSE(outcome->restore_warning);
}

TEST_F(SwitchMergeTest, AVanishedAutostashIsAWarningNotAFailure) {
  struct DropStash : RepoServiceHook {
    fs::path repo;
    git::GitExpected<void> after_branch_switch(const BranchSwitchHookContext&) override {
      git_ok(repo, {"stash", "drop", "-q"});
      return {};
    }
  };
  auto hook = std::make_shared<DropStash>();
  hook->repo = work_;
  service_->add_hook(hook);
  write_file(work_ / "README.md", "edited\n");
  auto outcome = switch_to("origin/feature");
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->restore_warning);
  EXPECT_TRUE(outcome->restore_warning->starts_with("Your changes are no longer in the stash list. They were saved as commit "));
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "feature");
}

// A cancel that arrives after the stash (here from a before-switch hook, as
// one would during the LFS fetch) ends the switch and says where the changes are.
TEST_F(SwitchMergeTest, ACancelAfterTheStashLeavesTheBranchAndNamesTheStash) {
  struct Cancel : RepoServiceHook {
    vcs::CancellationToken token;
    git::GitExpected<void> before_branch_switch(const BranchSwitchHookContext&) override {
      token.cancel();
      return {};
    }
  };
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    auto hook = std::make_shared<Cancel>();
    auto service = make_service(work_);
    service->add_hook(hook);
    if (dirty) write_file(work_ / "README.md", "edited\n");
    auto outcome =
        switch_branch_action(*service, git::ProgressRelay{hook->token, nullptr, nullptr}, "origin/feature", true);
    ASSERT_FALSE(outcome) << "a cancelled switch is not a success";
    EXPECT_TRUE(outcome.error().is<vcs::vcs_errors::Cancelled>());
    EXPECT_EQ(outcome.error().user_message(),
              dirty ? "Operation cancelled. Your changes are kept in Git's stash list." : "Operation cancelled");
    EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(stash_list(), dirty ? "On main: Autostash on switching to origin/feature" : "");
  }
  git_ok(work_, {"stash", "pop", "-q"});
  EXPECT_EQ(read_file(work_ / "README.md"), "edited\n");
}

// A failure after the stash says where the changes are, as a cancel does.
TEST_F(SwitchMergeTest, AFailureAfterTheStashNamesTheStash) {
  struct Refuse : RepoServiceHook {
    git::GitExpected<void> before_branch_switch(const BranchSwitchHookContext&) override {
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{"The hook refused."}));
    }
  };
  auto service = make_service(work_);
  service->add_hook(std::make_shared<Refuse>());
  write_file(work_ / "README.md", "edited\n");
  auto outcome = switch_branch_action(*service, git::ProgressRelay{}, "origin/feature", true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().user_message(), "The hook refused. Your changes are kept in Git's stash list.");
  EXPECT_EQ(stash_list(), "On main: Autostash on switching to origin/feature");
}

TEST_F(SwitchMergeTest, SwitchFastForwardsALocalBranchThatIsOnlyBehind) {
  git_ok(work_, {"checkout", "-q", "-b", "side"});
  advance_origin_main(3);
  git_ok(work_, {"fetch", "-q"});
  auto outcome = switch_to("main");
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->fast_forward);
  EXPECT_EQ(*outcome->fast_forward, (FastForwardReport{"main", 3}));
  EXPECT_EQ(rev("main"), rev("origin/main"));
  EXPECT_EQ(git_line(work_, {"reflog", "-1", "--format=%gs", "refs/heads/main"}),
            "checkout: fast-forward to refs/remotes/origin/main");
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(SwitchMergeTest, ReadOnlyFilesAreNotLockedAndStayReadOnly) {
  ::chmod((work_ / "README.md").c_str(), 0444);
  const auto records = git::find_locked_files(work_, std::vector<std::string>{"README.md", "missing.txt"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].locked);
  struct stat info {};
  ASSERT_EQ(::stat((work_ / "README.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
  // The switch rewrites README.md's neighbours, not README.md: it goes on.
  auto outcome = switch_to("origin/feature");
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(::stat((work_ / "README.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST_F(SwitchMergeTest, HostileTargetsLeaveTheRepositoryAlone) {
  const std::string before = git_ok(work_, {"for-each-ref"});
  for (const std::string target : {"-D", "--delete", "--output=x", "-", "new\nline", "a,b", "ünï"}) {
    SCOPED_TRACE(target);
    const bool option_like = target.starts_with('-');
    auto switched = switch_to(target);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().is<vcs::vcs_errors::Internal>(), option_like);
    auto merged = merge(target);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().is<vcs::vcs_errors::Internal>(), option_like);
  }
  EXPECT_EQ(git_ok(work_, {"for-each-ref"}), before);
  EXPECT_FALSE(fs::exists(work_ / "x"));
  EXPECT_EQ(git_line(work_, {"status", "--porcelain"}), "");
}

TEST_F(SwitchMergeTest, SwitchUpdatesSubmodules) {
  const fs::path lib = make_repo(tmp_.path() / "lib");
  const std::string first = git_line(lib, {"rev-parse", "HEAD"});
  git_ok(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  commit_all(work_, "add lib");
  write_file(lib / "more.txt", "more\n");
  const std::string second = commit_all(lib, "more");
  git_ok(work_, {"checkout", "-q", "-b", "newer"});
  git_ok(work_ / "lib", {"fetch", "-q"});
  git_ok(work_ / "lib", {"checkout", "-q", second});
  commit_all(work_, "bump lib");
  git_ok(work_, {"checkout", "-q", "main"});
  git_ok(work_, {"submodule", "update", "-q"});
  git_ok(work_ / "lib", {"checkout", "-q", "main"});
  ASSERT_EQ(git_line(work_ / "lib", {"rev-parse", "HEAD"}), first);

  // The submodule moves and its branch, only behind, follows it.
  auto outcome = switch_to("newer");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(work_ / "lib", {"rev-parse", "HEAD"}), second);
  EXPECT_EQ(git_line(work_ / "lib", {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(outcome->submodules, git::SubmoduleUpdateReport{});
  EXPECT_EQ(git_line(work_, {"status", "--porcelain"}), "");

  // A submodule with local changes that the switch would move refuses it.
  write_file(work_ / "lib/dirty.txt", "dirty\n");
  auto refused = switch_to("main");
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->stderr_text, "submodule lib has local changes");
  EXPECT_EQ(git_line(work_, {"symbolic-ref", "--short", "HEAD"}), "newer");
}

// The user's status settings inside a submodule never hide its own changes
// from the check that keeps a switch from moving it.
TEST_F(SwitchMergeTest, SubmoduleChangesCountWhateverTheUsersStatusSettings) {
  struct Case {
    const char* key;
    const char* value;
    const char* dirt;  // below the submodule
  };
  const Case cases[] = {
      {"status.showUntrackedFiles", "no", "dirty.txt"},
      {"diff.ignoreSubmodules", "all", "inner/dirty.txt"},
  };
  const fs::path lib = make_repo(tmp_.path() / "lib");
  const fs::path inner = make_repo(tmp_.path() / "inner");
  git_ok(lib, {"submodule", "add", "-q", inner.string(), "inner"});
  commit_all(lib, "add inner");
  git_ok(work_, {"submodule", "add", "-q", lib.string(), "lib"});
  git_ok(work_ / "lib", {"submodule", "update", "-q", "--init"});
  commit_all(work_, "add lib");
  const std::string first = git_line(work_ / "lib", {"rev-parse", "HEAD"});
  write_file(lib / "more.txt", "more\n");
  const std::string second = commit_all(lib, "more");
  git_ok(work_, {"checkout", "-q", "-b", "newer"});
  git_ok(work_ / "lib", {"fetch", "-q"});
  git_ok(work_ / "lib", {"checkout", "-q", second});
  commit_all(work_, "bump lib");
  git_ok(work_, {"checkout", "-q", "main"});
  git_ok(work_, {"submodule", "update", "-q"});
  ASSERT_EQ(git_line(work_ / "lib", {"rev-parse", "HEAD"}), first);
  ASSERT_EQ(plan_submodule_checkout(*service_, "newer"), (std::vector<PlannedSubmodule>{{"lib", second, true}}));

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    git_ok(work_ / "lib", {"config", c.key, c.value});
    write_file(work_ / "lib" / c.dirt, "dirty\n");
    EXPECT_EQ(plan_submodule_checkout(*service_, "newer"), (std::vector<PlannedSubmodule>{{"lib", second, false}}));
    fs::remove(work_ / "lib" / c.dirt);
    git_ok(work_ / "lib", {"config", "--unset", c.key});
  }
}

// A merge that drops a submodule removes its folder, unless that would lose
// a commit made only inside it.
TEST_F(SwitchMergeTest, AMergeThatDropsASubmoduleRemovesItUnlessWorkWouldBeLost) {
  const fs::path lib = make_repo(tmp_.path() / "lib");
  git_ok(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  commit_all(work_, "add lib");
  git_ok(work_, {"checkout", "-q", "-b", "drop"});
  git_ok(work_, {"rm", "-q", "lib"});
  commit_all(work_, "drop lib");
  git_ok(work_, {"checkout", "-q", "main"});
  git_ok(work_, {"submodule", "update", "-q"});
  const std::string main_before = rev("main");

  struct Case {
    bool local_commit;
    bool folder_stays;
  };
  const Case cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_commit ? "local commit" : "clean");
    // The clean case removed the submodule's repository as well.
    git_ok(work_, {"reset", "-q", "--hard", main_before});
    git_ok(work_, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
    ASSERT_TRUE(fs::exists(work_ / "lib/.git"));
    if (c.local_commit) {
      write_file(work_ / "lib/mine.txt", "only here\n");
      commit_all(work_ / "lib", "local work");
    }
    auto outcome = merge("drop");
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(rev("HEAD"), rev("drop"));
    EXPECT_EQ(fs::exists(work_ / "lib"), c.folder_stays);
    if (c.local_commit) {
      EXPECT_EQ(git_line(work_ / "lib", {"log", "-1", "--format=%s"}), "local work");
    }
    EXPECT_EQ(git_line(work_, {"status", "--porcelain", "--untracked-files=no"}), "");
  }
}

TEST_F(SwitchMergeTest, MergeFastForwardsAndMergesTheUpstreamWhenAhead) {
  auto ff = merge("origin/feature");
  ASSERT_TRUE(ff) << ff.error().display();
  EXPECT_TRUE(ff->fast_forward);
  EXPECT_FALSE(ff->has_conflicts);
  EXPECT_EQ(rev("HEAD"), rev("origin/feature"));

  // feature's upstream has a commit feature lacks: the upstream is merged.
  git_ok(work_, {"checkout", "-q", "-b", "mine"});
  git_ok(work_, {"branch", "-q", "--track", "feature", "origin/feature"});
  git_ok(work_, {"update-ref", "refs/heads/feature", "origin/feature~1"});
  git_ok(work_, {"reset", "-q", "--hard", "origin/feature~1"});
  auto merged = merge("feature");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(rev("HEAD"), rev("origin/feature"));
}

TEST_F(SwitchMergeTest, AfterMergeHooksSeeTheResolvedUpstreamRef) {
  struct RecordSource : RepoServiceHook {
    std::vector<std::string> sources;
    git::GitExpected<void> after_merge(const MergeHookContext& context) override {
      sources.push_back(context.source);
      return {};
    }
  };
  auto hook = std::make_shared<RecordSource>();
  service_->add_hook(hook);
  git_ok(work_, {"checkout", "-q", "-b", "mine"});
  git_ok(work_, {"branch", "-q", "--track", "feature", "origin/feature"});
  git_ok(work_, {"update-ref", "refs/heads/feature", "origin/feature~1"});
  auto merged = merge("feature");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(rev("HEAD"), rev("origin/feature"));
  EXPECT_EQ(hook->sources, std::vector<std::string>{"refs/remotes/origin/feature"});
}

TEST_F(SwitchMergeTest, MergeConflictsAreAResult) {
  write_file(work_ / "feature.txt", "mine\n");
  commit_all(work_, "conflicting");
  auto outcome = merge("origin/feature");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->has_conflicts);
  EXPECT_EQ(outcome->conflicts, std::vector<std::string>{"feature.txt"});
  EXPECT_TRUE(fs::exists(work_ / ".git/MERGE_HEAD"));
}

TEST_F(SwitchMergeTest, RebaseWithLocalCommitsStopsOnConflicts) {
  write_file(work_ / "feature.txt", "mine\n");
  commit_all(work_, "conflicting");
  auto outcome = merge("origin/feature", MergeStrategy::Rebase);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->has_conflicts);
  EXPECT_EQ(outcome->conflicts, std::vector<std::string>{"feature.txt"});
  EXPECT_TRUE(fs::exists(work_ / ".git/rebase-merge"));
}

TEST_F(SwitchMergeTest, PartlyStagedFilesRefuseAndStagedOnesAreUnstaged) {
  write_file(work_ / "README.md", "staged\n");
  git_ok(work_, {"add", "README.md"});
  write_file(work_ / "README.md", "staged and more\n");
  auto refused = merge("origin/feature");
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(refused.error().code(), "partially_staged");
  EXPECT_NE(failed->stderr_text.find("merge would lose the staged version: README.md."), std::string::npos);
  EXPECT_EQ(git_line(work_, {"status", "--porcelain"}), "MM README.md");

  git_ok(work_, {"add", "README.md"});
  auto merged = merge("origin/feature");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(git_line(work_, {"status", "--porcelain"}), " M README.md");
  EXPECT_EQ(read_file(work_ / "README.md"), "staged and more\n");
}

TEST_F(SwitchMergeTest, AStagedRenameIsUnstagedWholeBeforeAMerge) {
  write_file(work_ / "mine.txt", "mine\n");
  commit_all(work_, "mine");
  git_ok(work_, {"mv", "README.md", "moved.md"});
  auto merged = merge("origin/feature");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->has_conflicts);
  EXPECT_EQ(git_line(work_, {"log", "-1", "--format=%P"}).size(), 81U);  // a merge commit, two parents
  EXPECT_EQ(git_line(work_, {"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(fs::exists(work_ / "moved.md"));
}

TEST_F(SwitchMergeTest, NoCommitMergeCannotRebase) {
  auto refused = merge("origin/feature", MergeStrategy::Rebase, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), vcs::VcsError::internal("a merge that does not commit cannot rebase").display());
}

TEST_F(SwitchMergeTest, NoCommitMergeLeavesTheMergeForTheUser) {
  write_file(work_ / "mine.txt", "mine\n");
  const std::string mine = commit_all(work_, "mine");
  auto outcome = merge("origin/feature", MergeStrategy::Merge, true);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->has_conflicts);
  EXPECT_EQ(rev("HEAD"), mine);
  EXPECT_TRUE(fs::exists(work_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(git_line(work_, {"diff", "--cached", "--name-only"}), "feature.txt");
}

TEST_F(SwitchMergeTest, AFailedRefreshAfterTheMergeFailsItAndSaysTheMergeWasMade) {
  struct BreakIndex : RepoServiceHook {
    fs::path repo;
    git::GitExpected<void> after_merge(const MergeHookContext& context) override {
      EXPECT_EQ(context.source, "origin/feature");
      EXPECT_EQ(context.current_branch, "main");
      write_file(repo / ".git/index", "not an index");
      return {};
    }
  };
  auto hook = std::make_shared<BreakIndex>();
  hook->repo = work_;
  service_->add_hook(hook);
  auto outcome = merge("origin/feature");
  ASSERT_FALSE(outcome) << "a view that could not be refreshed is not a plain success";
  EXPECT_TRUE(outcome.error().user_message().starts_with(
      "The merge was made, but the repository view could not be refreshed: "))
      << outcome.error().user_message();
  EXPECT_EQ(rev("HEAD"), rev("origin/feature"));
}

// A git-lfs that reports half its download: the incoming files' LFS fetch
// reports within the part of the progress before the merge.
TEST_F(SwitchMergeTest, IncomingLfsFetchReportsBeforeTheMergeOrSwitch) {
  auto config = ::tw2::git::test::config_with_reporting_lfs(tmp_.path() / "bin");
  const std::string start = rev("HEAD");
  for (const bool merging : {true, false}) {
    SCOPED_TRACE(merging ? "merge" : "switch");
    // Each from the same place: the first one moved HEAD.
    git_ok(work_, {"checkout", "-q", "-f", "main"});
    git_ok(work_, {"reset", "-q", "--hard", start});
    GitRepoService service(work_, git::GitRunnerHandles::create(config));
    auto channel = std::make_shared<git::ProgressChannel>(1024);
    const git::ProgressRelay relay{vcs::CancellationToken(), channel, nullptr};
    if (merging) {
      auto outcome = merge_into_current_action(service, relay, "origin/feature", MergeStrategy::Merge, false);
      ASSERT_TRUE(outcome) << outcome.error().display();
    } else {
      auto outcome = switch_branch_action(service, relay, "origin/feature", true);
      ASSERT_TRUE(outcome) << outcome.error().display();
    }
    std::vector<int> percents;
    for (const auto& update : channel->drain())
      if (update.kind == git::ProgressUpdate::Kind::Percent) percents.push_back(update.percent);
    EXPECT_EQ(percents, std::vector<int>{45});
  }
}

// Git reports updating the files at once (no delay): the checkout's progress
// fills the last tenth of the bar.
TEST_F(SwitchMergeTest, TheCheckoutReportsInTheLastTenthOfTheProgress) {
  struct NoProgressDelay {
    NoProgressDelay() { ::setenv("GIT_PROGRESS_DELAY", "0", 1); }
    ~NoProgressDelay() { ::unsetenv("GIT_PROGRESS_DELAY"); }
  } no_delay;
  auto channel = std::make_shared<git::ProgressChannel>(1024);
  auto outcome = switch_branch_action(*service_, git::ProgressRelay{vcs::CancellationToken(), channel, nullptr},
                                      "origin/feature", true);
  ASSERT_TRUE(outcome) << outcome.error().display();
  std::vector<int> percents;
  bool switching = false;
  for (const auto& update : channel->drain()) {
    if (update.text == "Switching branch…")
      switching = true;
    else if (update.text == "Updating submodules…")
      switching = false;
    else if (switching && update.kind == git::ProgressUpdate::Kind::Percent)
      percents.push_back(update.percent);
  }
  ASSERT_FALSE(percents.empty());
  for (const int percent : percents) {
    EXPECT_GE(percent, 90);
    EXPECT_LE(percent, 100);
  }
}

TEST_F(SwitchMergeTest, AFailedRefreshAfterTheSwitchFailsItAndSaysTheBranchWasSwitched) {
  struct BreakIndex : RepoServiceHook {
    fs::path repo;
    git::GitExpected<void> after_branch_switch(const BranchSwitchHookContext&) override {
      write_file(repo / ".git/index", "not an index");
      return {};
    }
  };
  auto hook = std::make_shared<BreakIndex>();
  hook->repo = work_;
  service_->add_hook(hook);
  auto outcome = switch_to("origin/feature");
  ASSERT_FALSE(outcome) << "a view that could not be refreshed is not a plain success";
  EXPECT_TRUE(outcome.error().user_message().starts_with(
      "The branch was switched, but the repository view could not be refreshed: "))
      << outcome.error().user_message();
  EXPECT_EQ(rev("HEAD"), rev("origin/feature"));
}

TEST(SwitchHelpers, ShortIdsWarningsAndAutostash) {
  EXPECT_EQ(short_commit_id("0000123abcdef"), "0000123a");
  EXPECT_EQ(short_commit_id("abcdef0123"), "abcdef0");
  EXPECT_EQ(short_commit_id("0123456789"), "0123456789");
  EXPECT_EQ(short_commit_id("a1"), "a1");
  EXPECT_EQ(stash_kept_warning("It failed  "), "It failed. Your changes are kept in Git's stash list.");
  EXPECT_EQ(stash_kept_warning("Really?"), "Really? Your changes are kept in Git's stash list.");
  EXPECT_EQ(new_autostash_oid(std::string("b"), std::string("a")), "b");
  EXPECT_EQ(new_autostash_oid(std::string("a"), std::string("a")), std::nullopt);
  EXPECT_EQ(new_autostash_oid(std::string("a"), std::nullopt), "a");
  EXPECT_EQ(new_autostash_oid(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tw2::git_service::test
