/*
 * Runs the push and fetch actions of the repository service against real git repositories in a
 * temporary directory. A bare origin has two clones: one belongs to the service under test, the
 * other plays a second person who moves the remote on. Tests set up the git state, install a hook
 * or a prompt broker, call an action, then compare its result with what plain git reports and with
 * the events published. Where a push is rejected or a fetch meets a locked ref, the question goes
 * through the broker to a forwarder, and the answer or a cancel decides whether the repair and
 * retry run. The last parts cover the hook runners, the prompt titles and the path that carries a
 * prompt to a window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "service_fixture.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// Counts the push hooks it sees; fails the ones it is told to.
struct PushHook : RepoServiceHook {
  // The counters are atomic, the flags and the stored context are not, so tests set the flags
  // before an action starts and read the context after it has returned.
  std::atomic<int> before{0}, after{0};
  bool fail_before = false, fail_after = false;
  std::optional<PushHookContext> last;
  // Records the call before deciding on the veto, so the count and the context are there for
  // refused pushes too.
  git::GitExpected<void> before_push(const std::filesystem::path&, const PushHookContext& c) override {
    ++before;
    last = c;
    if (fail_before) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Internal{"vetoed"}));
    return {};
  }
  // Counts first and fails second; a count of 0 therefore means that no push got as far as its
  // after hooks, whatever fail_after says.
  git::GitExpected<void> after_push(const PushHookContext&) override {
    ++after;
    if (fail_after) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Internal{"after"}));
    return {};
  }
};

// A broker whose forwarder answers every question with `answer` and keeps them.
struct AnsweringBroker {
  // The forwarder captures this rather than the shared pointer, which keeps the broker from owning
  // itself through its own callback. In return, no action may ask through the broker once this
  // object is gone.
  explicit AnsweringBroker(PromptResponse answer) {
    broker->set_forwarder([this, answer](const PromptEnvelope& e) {
      {
        // The lock covers the append alone. The answer is sent after its release, so whatever the
        // answer wakes can take the mutex at once.
        std::lock_guard lock(mutex);
        asked.push_back(e.prompt);
      }
      broker->respond(e.id, answer);
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  // Default member initialisers run before the constructor body, so the broker exists by the time
  // the forwarder is set on it.
  std::shared_ptr<PromptBroker> broker = std::make_shared<PromptBroker>();
  std::mutex mutex;
  std::vector<VcsPrompt> asked;  // guarded by mutex
};

// Fixture with a bare origin and two clones, repo_ for the service and other_ for a second writer.
// A push from other_ changes origin without repo_ knowing until it fetches, which is the starting
// point of the rejection and fetch tests.
class PushFetch : public ::testing::Test {
 protected:
  // Order matters: the bare origin is cloned from the seed, both working clones from the origin,
  // and the service is made once its repository exists. Both clones thus start at the same commit
  // with main tracking origin/main.
  void SetUp() override {
    const fs::path seed = make_repo(tmp_.path() / "seed");
    origin_ = make_bare_clone(seed, tmp_.path() / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "repo").string()});
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "other").string()});
    repo_ = tmp_.path() / "repo";
    other_ = tmp_.path() / "other";
    service_ = make_service(repo_, events_);
    service_->add_hook(hook_);
  }
  // The remote moves on, and the repository commits on its own.
  void diverge() {
    // Pushed to origin but not fetched into repo_, so the service's origin/main still names the
    // seed commit.
    write_file(other_ / "theirs.txt", "t");
    commit_all(other_, "theirs");
    git_ok(other_, {"push", "-q", "origin", "main"});
    // Now each side has one commit the other lacks, and a plain push is refused as a
    // non-fast-forward. The two commits add different files, so merging them meets no conflict.
    write_file(repo_ / "mine.txt", "m");
    commit_all(repo_, "mine");
  }
  // Declared first and so destroyed last: the service goes away before the directory object it
  // works under.
  TempDir tmp_;
  fs::path origin_, repo_, other_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
  std::shared_ptr<PushHook> hook_ = std::make_shared<PushHook>();
};

TEST_F(PushFetch, APushPublishesAndReloadsItsSlices) {
  write_file(repo_ / "mine.txt", "m");
  const std::string mine = commit_all(repo_, "mine");
  hook_->fail_after = true;  // does not fail the push
  // Empty options leave the branch to the action; the hook context checked below shows that it
  // settled on main and its tracking ref.
  ASSERT_TRUE(push_action(*service_, {}, ActionContext{}));
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), mine);
  EXPECT_EQ(hook_->before, 1);
  EXPECT_EQ(hook_->after, 1);
  ASSERT_TRUE(hook_->last);
  EXPECT_EQ(hook_->last->branch, "main");
  EXPECT_EQ(hook_->last->upstream, "refs/remotes/origin/main");
  EXPECT_EQ(hook_->last->repo_root, repo_);
  // Looks for two names instead of comparing the whole list, so a push may publish further slices
  // without failing this test.
  const auto published = events_->take();
  EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/pull_state"), published.end());
  EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/history"), published.end());
}

TEST_F(PushFetch, RefusalsBeforeAnyNetworkStep) {
  // With the loading flag up, both actions must stop before the hooks, hence the count of 0 below.
  service_->state().loading = true;
  EXPECT_TRUE(push_action(*service_, {}, ActionContext{}).error().is<vcs::vcs_errors::StateNotReady>());
  EXPECT_TRUE(fetch_action(*service_, {}, ActionContext{}).error().is<vcs::vcs_errors::StateNotReady>());
  EXPECT_EQ(hook_->before, 0);
  service_->state().loading = false;

  // A failing before hook ends the push, and its own text must survive into the error that the
  // caller shows.
  hook_->fail_before = true;
  auto vetoed = push_action(*service_, {}, ActionContext{});
  ASSERT_FALSE(vetoed);
  EXPECT_NE(vetoed.error().display().find("vetoed"), std::string::npos);
  hook_->fail_before = false;

  // On a detached HEAD there is no current branch to take as the default, so a push with empty
  // options has nothing to name.
  git_ok(repo_, {"checkout", "-q", "--detach"});
  EXPECT_TRUE(push_action(*service_, {}, ActionContext{}).error().is<vcs::vcs_errors::DetachedHead>());
}

TEST_F(PushFetch, ARejectedPushContinuedIsRepairedAndPushedOnce) {
  diverge();
  AnsweringBroker answers(PromptResponse::Continue);
  service_->set_prompt_broker(answers.broker);
  ASSERT_TRUE(push_action(*service_, {}, ActionContext{})) ;
  ASSERT_EQ(answers.count(), 1u);
  // The action has returned, so the list is read here without its mutex.
  const auto* rejected = std::get_if<prompts::PushRejected>(&answers.asked[0]);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->title, "Push rejected");
  EXPECT_FALSE(rejected->description.empty());
  EXPECT_EQ(hook_->before, 2);  // the retry is a fresh push with its hooks
  // Equal hashes on both sides prove that the merge made by the repair reached origin, not just
  // that the retry reported success.
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD"}), "4");  // seed, theirs, mine, the merge
}

// A push reports through one bar that only moves forward: git-lfs's upload
// of the committed large files and git's own counting each start from zero,
// and so do the fetch, the pull and the second push of a repaired rejection.
TEST_F(PushFetch, APushReportsABarThatNeverFallsBack) {
  AnsweringBroker answers(PromptResponse::Continue);
  service_->set_prompt_broker(answers.broker);
  // The cases share one fixture and run in this order. The first ends with repo_ and origin at the
  // same commit, so the later ones push on top of it without a rejection.
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"a push repaired after its rejection", [&] { diverge(); }},
      {"a push of large files the commit put in LFS",
       [&] {
         // Committed through the service's action instead of plain git, because this case is about
         // files which that action puts in LFS.
         CommitRequest request;
         request.message = "art";
         for (int i = 0; i < 20; ++i) {
           const std::string path = "art/f" + std::to_string(i) + ".bin";
           // Size and tail both depend on i, so no two files are alike: for i = 7 there are 3007
           // zero bytes and the digit 7, 3008 bytes in all. LFS stores by content, and equal files
           // would shrink to a single upload.
           write_file(repo_ / path, std::string(3000 + i, '\0') + std::to_string(i));
           request.paths.push_back(path);
         }
         // ASSERT needs a function returning void, which this lambda is. A failure leaves only the
         // lambda, and the loop still goes on to the push.
         ASSERT_TRUE(commit_changes_action(*service_, request));
       }},
      {"a push of a text file", [&] {
         write_file(repo_ / "notes.txt", "n");
         commit_all(repo_, "notes");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // A new channel for each case keeps one push's final percentage from standing in front of the
    // next one's first.
    auto channel = std::make_shared<git::ProgressChannel>(4096);
    ActionContext context;
    context.progress = channel;
    auto pushed = push_action(*service_, {}, context);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
    std::vector<int> percents;
    for (const auto& update : channel->drain())
      if (update.kind == git::ProgressUpdate::Kind::Percent) percents.push_back(update.percent);
    // An empty list counts as sorted and has no back(), so the two checks below mean something
    // only after this one.
    ASSERT_FALSE(percents.empty());
    // Repeats are allowed, falls are not: 10, 10, 55 passes, while 10, 55, 0 fails.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
    // In a sorted list the last value is the largest, so this one comparison bounds them all.
    EXPECT_LE(percents.back(), 100);
  }
}

TEST_F(PushFetch, ARejectedPushAbortedReturnsTheFirstError) {
  diverge();
  AnsweringBroker answers(PromptResponse::Abort);
  // After Abort the caller gets the rejection that raised the question, with its git
  // classification intact, and no retry runs.
  service_->set_prompt_broker(answers.broker);
  auto pushed = push_action(*service_, {}, ActionContext{});
  ASSERT_FALSE(pushed);
  const auto* failed = pushed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  // The cast gives null both for a missing classification and for one that is not git's, so the
  // assertion below covers the two.
  const auto* kind = dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->error_class(), "push_rejection");
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(hook_->after, 0);

  // An error without a git classification is returned without a question.
  PushOptions bad;
  // The hook still sees this name, because the context is built before git refuses the push; what
  // is left out is the upstream lookup.
  bad.branch = "-x";
  EXPECT_FALSE(push_action(*service_, bad, ActionContext{}));
  EXPECT_EQ(answers.count(), 1u);
  ASSERT_TRUE(hook_->last);
  EXPECT_EQ(hook_->last->branch, "-x");
  EXPECT_FALSE(hook_->last->upstream) << "an option-like branch is never handed to rev-parse";
  // Called directly to show the same rule without a push: an Internal error carries no
  // classification, so there is nothing to offer a repair for.
  EXPECT_EQ(try_recover(*service_, vcs::VcsError(vcs::vcs_errors::Internal{"x"}), ActionContext{}),
            RecoveryOutcome::NotRecovered);
}

TEST_F(PushFetch, FetchReloadsAndTheLockHonoursCancellation) {
  write_file(other_ / "theirs.txt", "t");
  const std::string theirs = commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  auto fetched = fetch_action(*service_, {}, ActionContext{});
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(git_line(repo_, {"rev-parse", "origin/main"}), theirs);
  // One commit pushed by the other clone and none fetched before, so the reloaded slice must count
  // exactly 1.
  EXPECT_EQ(pull_state(service_->state())->commits_to_pull, 1u);

  // Held until the end of the test, so the fetch on the other thread cannot get the lock and can
  // end only through its cancel.
  std::unique_lock held(service_->action_mutex());
  ActionContext waiting;
  auto blocked = std::async(std::launch::async, [&] { return fetch_action(*service_, {}, waiting); });
  // May land before or during the wait for the mutex; the result must be Cancelled either way.
  waiting.cancel.cancel();
  // The mutex is still held here, so a wait that ignored the cancel would hang this line instead
  // of returning a wrong value.
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>());
}

// A cancel taken while the recovery question is up, answered or not, ends
// the action as Cancelled: the repair's fetch and pull do not run on, and
// the first error does not stand in for the cancel.
struct RecoveryCancelCase {
  const char* name;
  bool push;  // else a fetch that meets a held ref lock
  // When false, the question stays open and the cancel alone has to end the wait.
  bool answered;
};

// Takes the repositories and service from PushFetch and adds GetParam(), so one test body serves
// the push and the fetch cases.
class RecoveryCancel : public PushFetch, public ::testing::WithParamInterface<RecoveryCancelCase> {};

TEST_P(RecoveryCancel, EndsTheActionCancelledWithNoRepair) {
  const RecoveryCancelCase& c = GetParam();
  if (c.push) {
    diverge();
  } else {
    write_file(other_ / "theirs.txt", "t");
    commit_all(other_, "theirs");
    git_ok(other_, {"push", "-q", "origin", "main"});
    // Git updates a ref by creating this file beside it and gives up if it already exists. Its
    // presence is what counts, so an empty file is enough.
    const fs::path ref_lock = repo_ / ".git/refs/remotes/origin/main.lock";
    fs::create_directories(ref_lock.parent_path());
    write_file(ref_lock, "");
  }
  // Three positions that a repair would move. In the push cases they start apart: HEAD at mine,
  // the tracking ref at the seed, origin at theirs.
  const std::string head = git_line(repo_, {"rev-parse", "HEAD"});
  const std::string tracked = git_line(repo_, {"rev-parse", "origin/main"});
  const std::string remote = git_line(origin_, {"rev-parse", "main"});
  ActionContext context;
  int asked = 0;
  auto broker = std::make_shared<PromptBroker>();
  broker->set_forwarder([&](const PromptEnvelope& e) {
    ++asked;
    // Cancelled before any answer, so a Continue that follows finds the context already cancelled
    // and must not win over it.
    context.cancel.cancel();
    if (c.answered) broker->respond(e.id, PromptResponse::Continue);
  });
  service_->set_prompt_broker(broker);
  // Holds the error of whichever action ran, so the checks below are written once for both.
  std::optional<vcs::VcsError> error;
  if (c.push) {
    if (auto pushed = push_action(*service_, {}, context); !pushed) error = std::move(pushed.error());
  } else {
    if (auto fetched = fetch_action(*service_, {}, context); !fetched) error = std::move(fetched.error());
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is<vcs::vcs_errors::Cancelled>()) << error->display();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(hook_->after, 0);
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_line(repo_, {"rev-parse", "origin/main"}), tracked) << "the repair's fetch did not run";
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), remote);
  // Git keeps this file while a merge is unfinished; together with the unmoved HEAD its absence
  // shows that no merge was started or left half done.
  EXPECT_FALSE(fs::exists(repo_ / ".git/MERGE_HEAD"));
  // The forwarder refers to locals of this test, so the broker is taken off the service before
  // they go out of scope.
  service_->set_prompt_broker(nullptr);
}

// The lambda at the end turns each case's name into the test's suffix, as in
// PushFetch/RecoveryCancel.EndsTheActionCancelledWithNoRepair/PushAnswered. Such names must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(PushFetch, RecoveryCancel,
                         ::testing::Values(RecoveryCancelCase{"PushAnswered", true, true},
                                           RecoveryCancelCase{"PushUnanswered", true, false},
                                           RecoveryCancelCase{"FetchUnanswered", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushFetch, AFetchReloadsThePullStateAndHistoryButLeavesTheBranchList) {
  using K = SliceKind;
  // Loads the slices before the remote moves, which gives the branch list a value from before the
  // fetch to be compared later.
  ASSERT_TRUE(reload_state_after_head_change(*service_, {K::History, K::Branches, K::RepoInfo, K::PullState}));
  // Drops the events of that first load, so that what is taken below comes from the fetch alone.
  events_->take();
  write_file(other_ / "theirs.txt", "t");
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});

  auto fetched = fetch_action(*service_, {}, ActionContext{});
  ASSERT_TRUE(fetched) << fetched.error().display();
  const auto published = events_->take();
  const std::set<std::string> reloaded{std::string(slice_event_name(K::PullState)),
                                       std::string(slice_event_name(K::History))};
  // Compared as sets: a slice published twice is fine, an additional or missing one is not.
  EXPECT_EQ(std::set<std::string>(published.begin(), published.end()), reloaded);
  EXPECT_EQ(pull_state(service_->state())->commits_to_pull, 1u);
  // The branch list still holds what it held before the fetch, though git now
  // counts the current branch one behind.
  ASSERT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD..@{upstream}"}), "1");
  auto branches = service_->state().branches.read();
  ASSERT_TRUE(branches);
  const auto current = std::ranges::find_if(*branches, [](const auto& b) { return b.is_current; });
  ASSERT_NE(current, branches->end());
  // A missing count is read as 0, so both forms of not behind pass and only a reloaded count of 1
  // would fail.
  EXPECT_EQ(current->behind.value_or(0), 0u);
}

TEST_F(PushFetch, ASecondRejectionAfterTheRepairIsReturnedWithoutASecondQuestion) {
  diverge();
  AnsweringBroker answers(PromptResponse::Continue);
  service_->set_prompt_broker(answers.broker);
  // The retry's hooks run after the repair: the remote moves on once more then.
  struct MovingRemote : RepoServiceHook {
    fs::path other;
    int calls = 0;
    git::GitExpected<void> before_push(const std::filesystem::path&, const PushHookContext&) override {
      // Call 1 belongs to the first push, call 2 to the retry. By then the repair has merged
      // theirs, so it takes one more foreign commit to have the retry rejected too.
      if (++calls == 2) {
        // The first push was refused, so origin still ends at theirs and this commit goes on top
        // of it.
        write_file(other / "again.txt", "a");
        commit_all(other, "again");
        git_ok(other, {"pull", "-q", "--no-rebase", "origin", "main"});
        git_ok(other, {"push", "-q", "origin", "main"});
      }
      return {};
    }
  };
  auto moving = std::make_shared<MovingRemote>();
  moving->other = other_;
  service_->add_hook(moving);
  auto pushed = push_action(*service_, {}, ActionContext{});
  ASSERT_FALSE(pushed);
  const auto* failed = pushed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << pushed.error().display();
  const auto* kind = dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->error_class(), "push_rejection");
  EXPECT_EQ(answers.count(), 1u) << "no second recovery";
  // Two calls, one for each push: the second rejection did not lead to a third attempt.
  EXPECT_EQ(moving->calls, 2);
  EXPECT_EQ(hook_->after, 0);
  // Origin holds the other clone's last commit, so the merge made in repo_ stayed local.
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(other_, {"rev-parse", "HEAD"}));
}

TEST_F(PushFetch, ALockedFetchContinuedRunsAgainWhileTheActionLockIsHeld) {
  write_file(other_ / "theirs.txt", "t");
  const std::string theirs = commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  // Another writer holds the remote-tracking ref.
  const fs::path ref_lock = repo_ / ".git/refs/remotes/origin/main.lock";
  fs::create_directories(ref_lock.parent_path());
  write_file(ref_lock, "");

  auto broker = std::make_shared<PromptBroker>();
  std::vector<VcsPrompt> asked;
  bool lock_held_while_asking = false;
  broker->set_forwarder([&](const PromptEnvelope& e) {
    asked.push_back(e.prompt);
    // Probed from another thread: the question may be asked on the fetching one.
    lock_held_while_asking = std::async(std::launch::async, [&] {
                               // Returns at once either way. A blocking lock would wait for the
                               // fetch, which is itself waiting for this forwarder to answer. If
                               // the probe does get the mutex, it gives it back when the lambda
                               // ends.
                               std::unique_lock probe(service_->action_mutex(), std::try_to_lock);
                               return !probe.owns_lock();
                             }).get();
    // Must come before the answer: Continue sets off the second fetch, which would otherwise meet
    // the same lock.
    fs::remove(ref_lock);  // the other writer is done
    broker->respond(e.id, PromptResponse::Continue);
  });
  service_->set_prompt_broker(broker);
  auto fetched = fetch_action(*service_, {}, ActionContext{});
  ASSERT_TRUE(fetched) << fetched.error().display();
  ASSERT_EQ(asked.size(), 1u);
  // A locked ref is asked about with a general Confirm, not with PushRejected, and its title is
  // the one the table below gives for repository_state.
  const auto* confirm = std::get_if<prompts::Confirm>(&asked[0]);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->title, "Repository issue detected");
  EXPECT_TRUE(lock_held_while_asking);
  EXPECT_EQ(git_line(repo_, {"rev-parse", "origin/main"}), theirs);
  EXPECT_EQ(pull_state(service_->state())->commits_to_pull, 1u);
}

// Pins the wording for each error class; network is the row that gets the general title.
TEST(RecoveryTitles, ByErrorClass) {
  const std::pair<const char*, const char*> cases[] = {{"lfs", "File locked"},
                                                       {"submodules", "Submodules need attention"},
                                                       {"file_system", "File access issue"},
                                                       {"push_rejection", "Push rejected"},
                                                       {"authentication", "Authentication failed"},
                                                       {"repository_state", "Repository issue detected"},
                                                       {"network", "An issue occurred"}};
  for (const auto& [cls, title] : cases) EXPECT_EQ(recovery_prompt_title(cls), title);
}

TEST(HookRunners, EmptyListsSucceedAndTheFirstErrorStops) {
  // Overrides a single hook, so in the other runs below it stands for a hook that relies on the
  // base class's defaults.
  struct OnlyAfterCommit : RepoServiceHook {
    std::vector<std::string> paths;
    git::GitExpected<void> after_commit(const std::filesystem::path&, std::string_view, const std::vector<std::string>& p) override {
      paths = p;
      return {};
    }
  };
  struct Failing : RepoServiceHook {
    int calls = 0;
    git::GitExpected<void> before_pull(const PullHookContext&) override {
      ++calls;
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::Internal{"no"}));
    }
  };
  EXPECT_TRUE(run_before_pull_hooks({}, {}));
  EXPECT_TRUE(run_after_merge_hooks({}, {}));
  auto only = std::make_shared<OnlyAfterCommit>();
  // Two instances of one type, so their separate counters tell which of them was reached.
  auto first = std::make_shared<Failing>(), second = std::make_shared<Failing>();
  const HookList hooks{only, first, second};
  // No hook in this list overrides before_push, so success here comes from the defaults.
  EXPECT_TRUE(run_before_push_hooks(hooks, {}));
  EXPECT_TRUE(run_after_commit_hooks(hooks, "/r", "abc", {"a.txt"}));
  EXPECT_EQ(only->paths, (std::vector<std::string>{"a.txt"}));
  // The list runs in order: the first entry passes by default, the next fails, and the one after
  // it must not be called.
  EXPECT_FALSE(run_before_pull_hooks(hooks, {}));
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
}

}  // namespace
}  // namespace tw2::git_service::test

#include "tw2/git_service/state_publication.hpp"

namespace tw2::git_service::test {
namespace {

// Follows a prompt the whole way: the push asks the broker, a second thread takes the prompt from
// the receiver and hands it to the sink, and the sink's answer lets the waiting push go on to its
// repair.
TEST_F(PushFetch, ARejectedPushRaisesAPromptEventAndCompletesAfterTheAnswer) {
  diverge();
  auto [broker, receiver] = new_prompt_broker();
  service_->set_prompt_broker(broker);
  std::vector<nlohmann::json> prompts_seen;
  // The sink keeps a plain pointer to the broker. A shared one would keep the broker alive after
  // the reset below, and the forwarding thread is joined on the strength of that reset.
  AppEventSink app{[&, b = broker.get()](const std::string& event, const nlohmann::json& payload,
                                         std::optional<std::string> window) {
                     ASSERT_EQ(event, "vcs://prompt");
                     EXPECT_EQ(window, "main");
                     prompts_seen.push_back(payload);
                     b->respond(payload["id"].get<std::uint64_t>(), PromptResponse::Continue);
                   },
                   [](const std::string& w) { return w == "main"; }};
  // Needs its own thread, since push_action does not return until the prompt has been answered.
  std::thread forwarding([&, r = std::move(receiver)]() mutable {
    forward_prompts_to_webview(r, "123e4567-e89b-12d3-a456-426614174000", app);
  });
  ActionContext context;
  // The label of the window that asked, not the branch of the same name; it comes back as the
  // event's window and as the payload's origin.
  context.origin = "main";
  auto pushed = push_action(*service_, {}, context);
  // Both references to the broker are dropped before the join, so that forwarding can come to its
  // end.
  service_->set_prompt_broker(nullptr);
  broker.reset();
  forwarding.join();
  // Checked after the join on purpose: leaving the test early with a joinable thread would
  // terminate the program. The join also makes it fine to read prompts_seen without a lock.
  ASSERT_TRUE(pushed) << pushed.error().display();
  ASSERT_EQ(prompts_seen.size(), 1u);
  EXPECT_EQ(prompts_seen[0]["prompt"]["type"], "pushRejected");
  EXPECT_EQ(prompts_seen[0]["origin"], "main");
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace tw2::git_service::test
