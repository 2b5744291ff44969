/*
 * Runs pull, push, stack sync and abort on real repositories built for each test, then compares
 * commit ids, file contents and published state. The operations go through a GitRepoService on one
 * working copy, while another clone or plain git commands provide the remote's commits. Blocked
 * and conflicted runs come back as ordinary results that carry the paths, while refusals and
 * cancellations are typed errors. While the state is marked as loading, sync and abort refuse to
 * start. Abort also keeps the action mutex until its reload has published.
 */
#include <future>
#include <mutex>

#include "conflict_fixture.hpp"
#include "remote_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/abort_in_progress.hpp"
#include "tw2/git_service/actions/repository_sync.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// Members are built in the order they are declared, so the clones must come before the service
// that opens one of them.
struct SyncTest : ::testing::Test {
  TwoClones r;
  std::unique_ptr<GitRepoService> service = make_service(r.mine);
  std::string rev(const fs::path& dir, const std::string& what) { return git_line(dir, {"rev-parse", what}); }
  // Without a state the sync works out for itself what there is to pull; a given state is taken as
  // it is.
  SyncOutcome sync(std::optional<git::PullStateInfo> state = std::nullopt,
                   git::PullStrategy strategy = git::PullStrategy::Merge) {
    return pull_then_push(*service, state, strategy, git::ProgressRelay{});
  }
};

TEST_F(SyncTest, PushesWhenThereIsNothingToPull) {
  r.commit(r.mine, {{"m.txt", "m"}}, "mine");
  auto out = sync();
  auto* done = std::get_if<sync_outcomes::Completed>(&out);
  ASSERT_TRUE(done);
  // The push happens even though the pull step had nothing to do, and the result reports the two
  // separately.
  EXPECT_FALSE(done->pulled);
  EXPECT_EQ(rev(r.origin, "main"), rev(r.mine, "HEAD"));
}

TEST_F(SyncTest, PullsThenPushesAndPublishesNewBranches) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  r.commit(r.mine, {{"m.txt", "m"}}, "mine");
  // Both sides have a commit the other lacks, so the push can succeed only after the local commit
  // has been put on top of theirs.
  auto out = sync(std::nullopt, git::PullStrategy::Rebase);
  auto* done = std::get_if<sync_outcomes::Completed>(&out);
  ASSERT_TRUE(done) << (std::holds_alternative<sync_outcomes::Failed>(out)
                            ? std::get<sync_outcomes::Failed>(out).error.display() : "");
  EXPECT_TRUE(done->pulled);
  EXPECT_TRUE(done->result.pull.rebased);
  EXPECT_EQ(rev(r.origin, "main"), rev(r.mine, "HEAD"));
  EXPECT_TRUE(fs::exists(r.mine / "t.txt"));

  git_ok(r.mine, {"checkout", "-q", "-b", "fresh"});
  r.commit(r.mine, {{"f.txt", "f"}}, "fresh");
  // The new branch has no upstream: there is nothing to pull, and the push has to create the
  // remote branch and set the upstream.
  ASSERT_TRUE(std::holds_alternative<sync_outcomes::Completed>(sync()));
  EXPECT_EQ(git_line(r.mine, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/fresh");
}

// A stack's push publishes a new branch with its upstream, then pushes
// further commits to it.
TEST_F(SyncTest, PushCurrentBranchPublishesThenPushes) {
  git_ok(r.mine, {"checkout", "-q", "-b", "stacked"});
  r.commit(r.mine, {{"s.txt", "s"}}, "stacked");
  auto first = push_current_branch(*service, git::PushRequest{std::nullopt, std::nullopt, false, true}, git::ProgressRelay{});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(rev(r.origin, "stacked"), rev(r.mine, "HEAD"));
  EXPECT_EQ(git_line(r.mine, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/stacked");
  r.commit(r.mine, {{"s.txt", "s2"}}, "stacked again");
  // A default request is enough now, because the first push made origin/stacked the upstream.
  auto second = push_current_branch(*service, git::PushRequest{}, git::ProgressRelay{});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(rev(r.origin, "stacked"), rev(r.mine, "HEAD"));
}

TEST_F(SyncTest, StopsOnConflictsWithoutPushing) {
  r.incoming({{"c.txt", "theirs\n"}}, "theirs");
  r.commit(r.mine, {{"c.txt", "mine\n"}}, "mine");
  // Read after the other side's push, so any change to this tip could come only from the sync.
  const std::string remote_before = rev(r.origin, "main");
  auto out = sync();
  // A conflict is an outcome of its own, apart from Failed, and it names the files to resolve.
  auto* stopped = std::get_if<sync_outcomes::StoppedWithConflicts>(&out);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->paths, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(rev(r.origin, "main"), remote_before);
  // HEAD stayed, but the merge and its conflict are published.
  const auto info = read_repository_info_record(*service);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_merging);
  const auto changes = read_state_slice_clone(*service);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes_listed_paths(*changes).contains("c.txt"));
}

TEST_F(SyncTest, RefusesBeforeChangingAnythingWhenLocalChangesMeetIncomingFiles) {
  r.incoming({{"README.md", "theirs\n"}}, "theirs");
  // An uncommitted edit to the same file the incoming commit changes; pulling would have to
  // overwrite it.
  write_file(r.mine / "README.md", "precious\n");
  const std::string head = rev(r.mine, "HEAD");
  auto out = sync();
  auto* blocked = std::get_if<BlockedByLocalChanges>(&out);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->paths, std::set<std::string>{"README.md"});
  // The blocked result carries the pull state it was judged by, here with the one waiting commit.
  EXPECT_EQ(blocked->state.commits_to_pull, 1u);
  EXPECT_EQ(rev(r.mine, "HEAD"), head);
  // The tip and the file's text are both checked, as an unchanged HEAD alone would not show that
  // the edit survived.
  EXPECT_EQ(read_file(r.mine / "README.md"), "precious\n");
}

// An untracked file where an incoming commit adds one would be overwritten:
// it collides like an edited file; an untracked file nothing brings in does not.
TEST_F(SyncTest, AnUntrackedFileInTheWayOfAnIncomingOneCollides) {
  r.incoming({{"added.txt", "theirs\n"}}, "theirs");
  write_file(r.mine / "added.txt", "mine\n");
  write_file(r.mine / "scratch.txt", "mine\n");
  auto status = git::get_status_single_flight(service->provider(), r.mine, vcs::CancellationToken());
  ASSERT_TRUE(status) << status.error().display();
  // The status taken above is handed in, so the incoming files and the local changes are judged
  // from the same view of the working tree.
  const git::PullStateInfo state = git::pull_state(service->provider(), r.mine, std::nullopt, &*status);
  ASSERT_EQ(state.files_to_pull, std::vector<std::string>{"added.txt"});
  // Only paths found on both sides collide: scratch.txt is untracked too, but no incoming commit
  // brings it.
  EXPECT_EQ(local_changes_touching_incoming(*service, &*status, state), std::set<std::string>{"added.txt"});
}

TEST_F(SyncTest, TrustsAGivenStateAndRefusesWhileLoading) {
  r.incoming({{"t.txt", "t"}}, "theirs");
  const std::string head = rev(r.mine, "HEAD");
  // Nothing is pulled; the push then meets the remote's newer tip.
  auto out = sync(git::PullStateInfo{});
  ASSERT_TRUE(std::holds_alternative<sync_outcomes::Failed>(out));
  EXPECT_EQ(std::get<sync_outcomes::Failed>(out).error.error_class(), "push_rejection");
  EXPECT_EQ(rev(r.mine, "HEAD"), head);

  // Set by hand to stand for a reload in progress. The refusal is a StateNotReady error, and HEAD
  // stays where it was.
  service->state().loading = true;
  auto refused = sync();
  ASSERT_TRUE(std::holds_alternative<sync_outcomes::Failed>(refused));
  EXPECT_TRUE(std::get<sync_outcomes::Failed>(refused).error.is<vcs::vcs_errors::StateNotReady>());
  EXPECT_EQ(rev(r.mine, "HEAD"), head);
}

TEST_F(SyncTest, PullHooksRunAroundThePullAndOnlyTheFirstCanStopIt) {
  struct PullHooks : RepoServiceHook {
    fs::path repo;
    bool veto = false, fail_after = false;
    std::vector<std::string> seen;  // the hook and HEAD when it ran
    git::GitExpected<void> before_pull(const PullHookContext& c) override {
      // HEAD is read inside the hook, so the recorded text proves on which side of the pull the
      // hook ran.
      seen.push_back("before " + git_line(repo, {"rev-parse", "HEAD"}));
      EXPECT_EQ(c.repo_dir, repo);
      // An error from this hook ends the sync before the pull, and its text reaches the caller.
      if (veto) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Internal{"not now"}));
      return {};
    }
    git::GitExpected<void> after_pull(const PullHookContext& c) override {
      seen.push_back("after " + git_line(repo, {"rev-parse", "HEAD"}));
      EXPECT_EQ(c.strategy, git::PullStrategy::Merge);
      // By now the pull has happened, so this error cannot undo it and the sync still succeeds.
      if (fail_after) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Internal{"observer failed"}));
      return {};
    }
  };
  // Shared with the service, so the test can change the flags and read the record after
  // registering the hook.
  auto hooks = std::make_shared<PullHooks>();
  hooks->repo = r.mine;
  service->add_hook(hooks);
  r.incoming({{"t.txt", "t"}}, "theirs");
  const std::string before = rev(r.mine, "HEAD");

  hooks->veto = true;
  auto vetoed = run_repository_sync(*service, git::PullStrategy::Merge, std::nullopt, git::ProgressRelay{});
  ASSERT_FALSE(vetoed);
  EXPECT_NE(vetoed.error().display().find("not now"), std::string::npos);
  EXPECT_EQ(rev(r.mine, "HEAD"), before) << "nothing was pulled";
  // One entry only: after a veto the second hook does not run.
  EXPECT_EQ(hooks->seen, std::vector<std::string>{"before " + before});

  hooks->veto = false;
  hooks->fail_after = true;
  // Drops the entry of the vetoed run, so the comparison below covers the second run alone.
  hooks->seen.clear();
  auto pulled = run_repository_sync(*service, git::PullStrategy::Merge, std::nullopt, git::ProgressRelay{});
  ASSERT_TRUE(pulled) << pulled.error().display();
  const std::string after = rev(r.mine, "HEAD");
  EXPECT_NE(after, before);
  EXPECT_EQ(hooks->seen, (std::vector<std::string>{"before " + before, "after " + after}))
      << "after the pull; its failure is dropped";
}

TEST_F(SyncTest, ARefusedPullRunsNoBeforePullHook) {
  struct CountingHook : RepoServiceHook {
    int before = 0;
    git::GitExpected<void> before_pull(const PullHookContext&) override {
      ++before;
      return {};
    }
  };
  auto hook = std::make_shared<CountingHook>();
  service->add_hook(hook);
  r.incoming({{"t.txt", "t"}}, "theirs");
  // With a detached HEAD there is no branch to pull into. That is found out before the hooks are
  // asked, so a hook may take it that the pull is about to start.
  git_ok(r.mine, {"checkout", "-q", "--detach", "HEAD"});
  auto refused = run_repository_sync(*service, git::PullStrategy::Merge, std::nullopt, git::ProgressRelay{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::DetachedHead>()) << refused.error().display();
  EXPECT_EQ(hook->before, 0);
}

// A pull whose caller has cancelled, before its hooks or while they run,
// ends as Cancelled: no hook sees it, no refusal answers for it, nothing moves.
TEST_F(SyncTest, ACancelledPullEndsCancelledAndChangesNothing) {
  struct CancellingHook : RepoServiceHook {
    // The relay of the pull is built from this token, so cancelling here, inside the hook, has to
    // be noticed by the pull already under way.
    vcs::CancellationToken token;
    bool cancel_inside = false;
    int before = 0;
    git::GitExpected<void> before_pull(const PullHookContext&) override {
      ++before;
      if (cancel_inside) token.cancel();
      return {};
    }
  };
  // Each round builds its own clones, service and hook, because a cancelled token and a changed
  // repository must not carry over.
  for (const bool cancel_inside : {false, true}) {
    SCOPED_TRACE(cancel_inside ? "cancelled while the hooks run" : "cancelled before the call");
    TwoClones repos;
    auto repo_service = make_service(repos.mine);
    auto hook = std::make_shared<CancellingHook>();
    hook->cancel_inside = cancel_inside;
    // Cancelled before the call in one round; in the other the hook does it while the pull waits
    // for its answer.
    if (!cancel_inside) hook->token.cancel();
    repo_service->add_hook(hook);
    repos.incoming({{"README.md", "theirs\n"}}, "theirs");
    write_file(repos.mine / "README.md", "precious\n");
    // The listed changes meet the incoming file: judged without a status, the
    // pull would read as blocked.
    ASSERT_TRUE(get_or_load_changes_state(*repo_service));
    const std::string head = git_line(repos.mine, {"rev-parse", "HEAD"});
    auto synced = run_repository_sync(*repo_service, git::PullStrategy::Merge, std::nullopt,
                                      git::ProgressRelay{hook->token, nullptr, nullptr});
    ASSERT_FALSE(synced);
    // The local edit also collides with the incoming file, so this shows that the cancellation
    // wins over the blocked result.
    EXPECT_TRUE(synced.error().is<vcs::vcs_errors::Cancelled>()) << synced.error().display();
    // A pull cancelled beforehand asks no hook. In the other round the hook has to run once, since
    // it is the one that cancels.
    EXPECT_EQ(hook->before, cancel_inside ? 1 : 0);
    EXPECT_EQ(git_line(repos.mine, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(repos.mine / "README.md"), "precious\n");
  }
}

TEST_F(SyncTest, StackSyncOutcomes) {
  // With nothing to pull and nothing to push the outcome is still Synced.
  auto synced = sync_stack_repository(*service, git::ProgressRelay{});
  ASSERT_TRUE(synced);
  EXPECT_TRUE(std::holds_alternative<stack_sync::Synced>(*synced));

  r.incoming({{"README.md", "theirs\n"}}, "theirs");
  write_file(r.mine / "README.md", "precious\n");
  auto blocked = sync_stack_repository(*service, git::ProgressRelay{});
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(std::holds_alternative<BlockedByLocalChanges>(*blocked));
  // Committing the edit removes the block but leaves two commits that change the same file, so the
  // next sync gets as far as the merge and stops on README.md.
  git_ok(r.mine, {"commit", "-q", "-am", "mine"});
  auto conflicted = sync_stack_repository(*service, git::ProgressRelay{});
  // Blocked and Conflicted are values of a successful call, so the check for an error comes first
  // and the kind of outcome after it.
  ASSERT_TRUE(conflicted) << conflicted.error().display();
  ASSERT_TRUE(std::holds_alternative<stack_sync::Conflicted>(*conflicted));
  EXPECT_EQ(std::get<stack_sync::Conflicted>(*conflicted).paths, std::vector<std::string>{"README.md"});
}

// Also in a parent folder whose name is not UTF-8: renamed after it is
// built, as LFS cannot check out into such a folder. A parent that cannot be
// asked for may record the commits too: the sync stops before rebasing them.
TEST(StackSync, MergesASubmoduleWhoseUnpushedCommitItsParentRecords) {
  struct Case {
    const char* parent_name;
    bool parent_unread;
  };
  for (const Case c : {Case{"super", false}, Case{"caf\xe9", false}, Case{"unread", true}}) {
    const char* parent_name = c.parent_name;
    SCOPED_TRACE(parent_name);
    TempDir tmp;
    const fs::path sub_remote = make_bare_clone(make_repo(tmp / "sub-seed"), tmp / "sub.git");
    const fs::path super_remote = make_bare_clone(make_repo(tmp / "super-seed"), tmp / "super.git");
    git_ok(tmp.path(), {"clone", "-q", super_remote.string(), (tmp / "built").string()});
    fs::path super = tmp / "built";
    git_ok(super, {"submodule", "add", "-q", "-b", "main", sub_remote.string(), "sub"});
    commit_all(super, "add sub");
    git_ok(super, {"push", "-q", "origin", "HEAD:main"});
    fs::path sub = super / "sub";
    git_ok(sub, {"checkout", "-q", "main"});
    // This commit is not pushed, but the parent records its id below. A rebase would replace it
    // with a new commit, and the parent would then point at one that is no longer on the branch.
    write_file(sub / "local.txt", "recorded by the parent");
    const std::string recorded = commit_all(sub, "local");
    git_ok(super, {"add", "sub"});
    git_ok(super, {"commit", "-q", "-m", "record sub"});
    // Somebody else moves the submodule's remote on.
    git_ok(tmp.path(), {"clone", "-q", sub_remote.string(), (tmp / "other").string()});
    write_file(tmp / "other" / "other.txt", "o");
    commit_all(tmp / "other", "other");
    git_ok(tmp / "other", {"push", "-q", "origin", "HEAD:main"});
    // The submodule learns of the other side's commit here, which makes the two branches diverge
    // before the sync begins.
    git_ok(sub, {"fetch", "-q", "origin"});
    // Git links a submodule and its parent by relative paths, so both still find each other after
    // the rename. The paths held in super and sub must be set again.
    fs::rename(super, tmp / parent_name);
    super = tmp / parent_name;
    sub = super / "sub";

    auto service = make_service(sub);
    if (c.parent_unread) {
      const fs::path wrapper = tmp / "git";
      write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"--show-superproject-working-tree\"*) echo 'fatal: parent "
                          "unreadable' >&2; exit 128;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
      // The script is started as a program, so it needs the execute permission.
      fs::permissions(wrapper, fs::perms::owner_all);
      // A copy of the configuration, so that the changed git path stays within this case and the
      // other tests keep the real one.
      auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
      config->git_path = wrapper;
      service = std::make_unique<GitRepoService>(sub, git::GitRunnerHandles::create(config));
    }
    // The setting asks for a rebase, so a merge at the end proves that the recorded commit
    // overruled it.
    service->set_merge_strategy(git::PullStrategy::Rebase);
    // Entries of earlier syncs would otherwise satisfy the search for the logged setting below.
    log_capture().clear();
    auto out = sync_stack_repository(*service, git::ProgressRelay{});
    if (c.parent_unread) {
      ASSERT_FALSE(out) << "synced without knowing what the parent records";
      EXPECT_NE(out.error().display().find("parent unreadable"), std::string::npos) << out.error().display();
      // The refusal has to come before any rewriting: the tip is still the commit the parent
      // records.
      EXPECT_EQ(git_line(sub, {"rev-parse", "HEAD"}), recorded);
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(std::holds_alternative<stack_sync::Synced>(*out));
    // The recorded commit must be reachable under its old id; a rebased copy with the same content
    // would fail here.
    EXPECT_TRUE(git_run(sub, {"merge-base", "--is-ancestor", recorded, "HEAD"})) << "the recorded commit survives";
    // The limit of one caps the count, so "1" means that at least one merge commit can be reached
    // from HEAD. After a rebase it would be "0".
    EXPECT_EQ(git_line(sub, {"rev-list", "--count", "--merges", "-1", "HEAD"}), "1") << "merged, not rebased";
    // Overruling the user's setting must not go unnoticed: some log entry has to carry the value
    // that was set aside.
    bool logged = false;
    for (const auto& e : log_capture().snapshot())
      logged = logged || e.field("setting") == "Rebase";
    EXPECT_TRUE(logged);
  }
}

// They move lib on while my lib holds an edit: the pull goes through and
// leaves lib where it is, edit and all.
TEST(SyncSubmodules, AnEditedSubmoduleWhosePointerMovesIsSkipped) {
  TempDir tmp;
  const fs::path lib_remote = make_bare_clone(make_repo(tmp / "lib-seed"), tmp / "lib.git");
  const fs::path super_remote = make_bare_clone(make_repo(tmp / "super-seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", super_remote.string(), (tmp / "theirs").string()});
  const fs::path theirs = tmp / "theirs";
  git_ok(theirs, {"submodule", "add", "-q", "-b", "main", lib_remote.string(), "lib"});
  commit_all(theirs, "add lib");
  git_ok(theirs, {"push", "-q", "origin", "HEAD:main"});
  // The submodule has to be checked out in this clone too, since the edit is made inside it.
  git_ok(tmp.path(), {"clone", "-q", "--recurse-submodules", super_remote.string(), (tmp / "mine").string()});
  const fs::path mine = tmp / "mine";
  write_file(theirs / "lib" / "next.txt", "next");
  commit_all(theirs / "lib", "next");
  git_ok(theirs / "lib", {"push", "-q", "origin", "HEAD:main"});
  // Committing in the parent records the new lib commit, so what comes in is a moved pointer and
  // not a file.
  commit_all(theirs, "move lib");
  git_ok(theirs, {"push", "-q", "origin", "HEAD:main"});
  // Left uncommitted, so that moving lib to the new commit would put this edit at risk.
  write_file(mine / "lib" / "README.md", "mine\n");
  const std::string lib_head = git_line(mine / "lib", {"rev-parse", "HEAD"});
  git_ok(mine, {"fetch", "-q", "origin"});

  auto service = make_service(mine);
  // The changes are loaded first, so the sync starts with a state that already knows about the
  // edited lib and still must not treat it as a block.
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Changes}));
  auto pulled = run_repository_sync(*service, git::PullStrategy::Merge, std::nullopt, git::ProgressRelay{});
  ASSERT_TRUE(pulled) << pulled.error().display();
  // A successful call may also hold the blocked result, so the kind is checked before the report
  // is read.
  const auto* result = std::get_if<RepositoryPullResult>(&*pulled);
  ASSERT_TRUE(result) << "refused as a local change";
  // The skipped submodule is reported with its reason, which is how a caller learns that lib is
  // behind the pointer just pulled.
  EXPECT_EQ(result->report.skipped, (std::vector<git::PathReason>{{"lib", git::KeptReason::LocalChanges}}));
  // The parent has reached their tip while lib keeps its old commit, so the pull counts as done
  // even though the submodule was left out.
  EXPECT_EQ(git_line(mine, {"rev-parse", "HEAD"}), git_line(theirs, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_line(mine / "lib", {"rev-parse", "HEAD"}), lib_head);
  EXPECT_EQ(read_file(mine / "lib" / "README.md"), "mine\n");
}

TEST(AbortAction, AbortsWhateverIsInterrupted) {
  // The same call has to handle every one of these stops; the caller does not say which operation
  // was interrupted.
  for (auto stop : {ConflictRepo::Stop::Merge, ConflictRepo::Stop::Rebase, ConflictRepo::Stop::CherryPick,
                    ConflictRepo::Stop::Revert}) {
    ConflictRepo c(stop);
    auto service = make_service(c.repo);
    ASSERT_TRUE(abort_in_progress(*service));
    EXPECT_TRUE(git_line(c.repo, {"status", "--porcelain"}).empty());
    // Lists unmerged index entries; an empty answer shows that the conflict left the index as well
    // as the files.
    EXPECT_TRUE(git_line(c.repo, {"ls-files", "-u"}).empty());
    ASSERT_TRUE(abort_in_progress(*service)) << "nothing left: a no-op";
    // The refusal applies even with nothing to abort, so the flag is looked at before the
    // repository's state.
    service->state().loading = true;
    auto refused = abort_in_progress(*service);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<vcs::vcs_errors::StateNotReady>());
  }
}

TEST(AbortAction, NextActionWaitsUntilTheReloadHasPublished) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  auto service = make_service(c.repo);
  // Each publication asks from another thread whether an action could start now.
  std::vector<bool> action_could_start;
  service->state().set_listener([&](std::span<const SliceKind>) {
    // The question is put on another thread, because a thread that already holds a plain mutex
    // must not try to lock it again. try_to_lock answers at once instead of waiting, and get()
    // makes the listener wait for that answer, so each one belongs to its own publication.
    action_could_start.push_back(std::async(std::launch::async, [&] {
                                   std::unique_lock lock(service->action_mutex(), std::try_to_lock);
                                   return lock.owns_lock();
                                 }).get());
  });
  ASSERT_TRUE(abort_in_progress(*service));
  // Without a single publication the loop below would check nothing and the test would pass for no
  // reason.
  ASSERT_FALSE(action_could_start.empty()) << "the reload published";
  for (bool could : action_could_start) EXPECT_FALSE(could) << "the action lock is free before the reload ended";
}

}  // namespace
}  // namespace tw2::git_service::test
