#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "service_fixture.hpp"
#include "tw2/git_service/snapshot.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

TEST(StateSlice, StoresOnlyChangedValuesAndBumpsTheVersion) {
  StateSlice<int> slice;
  EXPECT_FALSE(slice.read().has_value());
  EXPECT_TRUE(slice.update_if_changed(1));
  const auto version = slice.version();
  EXPECT_FALSE(slice.update_if_changed(1));
  EXPECT_EQ(slice.version(), version);
  EXPECT_TRUE(slice.update_if_changed(2));
  EXPECT_EQ(slice.read(), 2);
  slice.clear();
  EXPECT_FALSE(slice.is_loaded());
  EXPECT_GT(slice.version(), version + 1);
}

TEST(StateSlice, WaitUntilLoaded) {
  StateSlice<int> slice;
  EXPECT_FALSE(slice.wait_until_loaded(std::chrono::nanoseconds(0)));
  std::thread writer([&] { slice.update_if_changed(7); });
  EXPECT_TRUE(slice.wait_until_loaded(std::chrono::hours(1)));
  writer.join();
  EXPECT_TRUE(slice.wait_until_loaded(std::chrono::nanoseconds(0)));
}

TEST(StateSlice, ATimeoutBeyondTheClockWaitsForTheStore) {
  StateSlice<int> slice;
  std::thread writer([&] { slice.update_if_changed(7); });
  EXPECT_TRUE(slice.wait_until_loaded(std::chrono::nanoseconds::max()));
  writer.join();
}

TEST(GitRepoState, FollowedBranchAndListener) {
  GitRepoState state("/nowhere");
  EXPECT_EQ(state.followed_branch_or_head(), "HEAD");
  EXPECT_FALSE(state.try_peek_followed_branch());
  state.set_followed_branch("dev");
  EXPECT_EQ(state.followed_branch_or_head(), "dev");
  EXPECT_TRUE(state.try_peek_followed_branch());
  int calls = 0;
  state.set_listener([&](std::span<const SliceKind> kinds) { calls += static_cast<int>(kinds.size()); });
  state.notify_listener({});
  EXPECT_EQ(calls, 0);
  const SliceKind kinds[] = {SliceKind::Tree};
  state.notify_listener(kinds);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(slice_event_name(SliceKind::PullState), "vcs://state/pull_state");
}

TEST(Reload, PublishesChangedSlicesOnceAndClearsLoading) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  service->state().loading = true;
  EXPECT_TRUE(state_not_ready(*service));
  std::vector<SliceKind> heard;
  service->state().set_listener([&, record = recording_listener(events)](std::span<const SliceKind> k) {
    heard.assign(k.begin(), k.end());
    record(k);
  });

  ASSERT_TRUE(reload_state_after_head_change(
      *service, {SliceKind::Changes, SliceKind::Branches, SliceKind::Tree, SliceKind::RepoInfo, SliceKind::Sparse}));
  EXPECT_FALSE(state_not_ready(*service));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"vcs://state/changes", "vcs://state/branches",
                                                      "vcs://state/tree", "vcs://state/repo_info",
                                                      "vcs://state/sparse"}));
  EXPECT_EQ(heard.size(), 5u);
  auto info = read_repository_info_record(*service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_branch, "main");
  EXPECT_FALSE(info->has_remote);
  auto changes = read_state_slice_clone(*service);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->head_commit, git_line(repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(changes_listed_paths(*changes).empty());

  // Nothing changed: nothing published.
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Changes, SliceKind::Branches}));
  EXPECT_TRUE(events->take().empty());

  write_file(repo / "new.txt", "x");
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Changes, SliceKind::Tree}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"vcs://state/changes"}));
  EXPECT_EQ(changes_listed_paths(*read_state_slice_clone(*service)), (std::set<std::string>{"new.txt"}));
}

TEST(Reload, AFailingRefreshIsReturnedAndLeavesLoadingSet) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  auto service = make_service(tmp.path() / "plain");
  service->state().loading = true;
  auto reloaded = reload_state_after_head_change(*service, {SliceKind::Changes});
  EXPECT_FALSE(reloaded);
  EXPECT_TRUE(state_not_ready(*service));
}

TEST(Refresh, ACancelledActionCancelsTheBranchesAndHistorySteps) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  vcs::CancellationToken cancel;
  cancel.cancel();
  const struct {
    SliceKind kind;
    git::GitExpected<bool> StateRefreshResults::*step;
  } cases[] = {{SliceKind::Branches, &StateRefreshResults::branches},
               {SliceKind::History, &StateRefreshResults::history}};
  for (const auto& c : cases) {
    const SliceKind kinds[] = {c.kind};
    const auto result = refresh_git_state(*service, kinds, cancel).*c.step;
    ASSERT_FALSE(result) << slice_event_name(c.kind);
    EXPECT_TRUE(result.error().get_if<vcs::vcs_errors::Cancelled>()) << result.error().display();
  }
  EXPECT_FALSE(service->state().branches.is_loaded());
  EXPECT_FALSE(service->state().timeline.is_loaded());
}

TEST(ActionGuard, HoldsTheHooksGuardsUntilReleased) {
  struct GuardHook : RepoServiceHook {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::shared_ptr<void> action_guard() override { return token; }
  };
  TempDir tmp;
  auto service = make_service(tmp.path());
  auto hook = std::make_shared<GuardHook>();
  service->add_hook(hook);
  ActionGuard guard = acquire_action_guard(*service);
  EXPECT_TRUE(guard.held());
  EXPECT_EQ(hook->token.use_count(), 2);
  EXPECT_FALSE(service->action_mutex().try_lock());
  guard.release();
  EXPECT_EQ(hook->token.use_count(), 1);
  EXPECT_TRUE(service->action_mutex().try_lock());
  service->action_mutex().unlock();
}

}  // namespace
}  // namespace tw2::git_service::test

namespace tw2::git_service::test {
namespace {

TEST(GitRepoState, CachesReadersAndUpstreamCandidates) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  GitRepoState state(repo, {"origin/main"});
  EXPECT_FALSE(state.parent_branch_cache());
  state.set_parent_branch_cache({"dev", "main"});
  EXPECT_EQ(state.parent_branch_cache()->parent_branch, "main");
  state.clear_parent_branch_cache();
  EXPECT_FALSE(state.parent_branch_cache());
  state.set_default_branch_detection({DefaultBranchDetection::Stage::Determined, "main"});
  state.reset_default_branch_detection();
  EXPECT_EQ(state.default_branch_detection().stage, DefaultBranchDetection::Stage::NotDetermined);
  EXPECT_FALSE(state.reloaded_at());

  EXPECT_FALSE(head_commit(state));
  EXPECT_FALSE(is_tree_loaded(state));
  ChangesState changes;
  changes.head_commit = "abc";
  EXPECT_TRUE(update_slice_if_changed(state.changes, changes));
  const auto version = state.changes.version();
  EXPECT_FALSE(update_slice_if_changed(state.changes, changes));
  EXPECT_EQ(state.changes.version(), version);
  EXPECT_EQ(head_commit(state), "abc");
  EXPECT_TRUE(wait_until_loaded(state.changes, std::chrono::seconds(0)));
  EXPECT_FALSE(wait_until_loaded(state.sparse, std::chrono::milliseconds(1)));

  const auto handles = new_handles();
  EXPECT_EQ(upstream_candidates_on_branch(state, handles), (std::vector<std::string>{"origin/main"}));
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_TRUE(upstream_candidates_on_branch(state, handles).empty());
  GitRepoState none(repo);
  EXPECT_TRUE(upstream_candidates_on_branch(none, handles).empty());
}

TEST(RepoInfo, RemoteUrlsLoseTheirUserInfo) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {{"https://alice:s3cret@example.com/org/repo.git", "https://example.com/org/repo.git"},
               {"https://token@example.com/x", "https://example.com/x"},
               {"ssh://git@host:22/x.git", "ssh://host:22/x.git"},
               {"git@github.com:org/repo.git", "github.com:org/repo.git"},
               {"https://example.com/a@b", "https://example.com/a@b"},
               {"/srv/git/repo.git", "/srv/git/repo.git"},
               {"../rel@x/repo", "../rel@x/repo"}};
  for (const auto& c : cases) EXPECT_EQ(redact_remote_url(c.url), c.shown) << c.url;
}

TEST(Reload, TheStoredOriginUrlHoldsNoCredentials) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"remote", "add", "origin", "https://alice:s3cret@example.com/org/repo.git"});
  auto service = make_service(repo);
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::RepoInfo}));
  const auto info = read_repository_info_record(*service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->remote_url, "https://example.com/org/repo.git");
  EXPECT_TRUE(info->has_remote);
  EXPECT_EQ(info->kind, RepoInfoKind::Plain);
  // Nor does the snapshot written from the state.
  auto bytes = serialize_git_state_snapshot(service->state());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_NE(bytes->find("example.com/org/repo.git"), std::string::npos);
  EXPECT_EQ(bytes->find("alice"), std::string::npos);
  EXPECT_EQ(bytes->find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tw2::git_service::test

namespace tw2::git_service::test {
namespace {

class ReloadFollowUps : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    service_ = make_service(repo_, events_);
  }
  std::vector<std::string> reload(std::initializer_list<SliceKind> kinds) {
    auto r = reload_state_after_head_change(*service_, kinds);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return events_->take();
  }
  TempDir tmp_;
  fs::path repo_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(ReloadFollowUps, HeadMovedUnderALoadedTreeReloadsIt) {
  reload({SliceKind::Changes});
  write_file(repo_ / "one.txt", "1");
  git_ok(repo_, {"add", "one.txt"});
  git_ok(repo_, {"commit", "-qm", "one"});
  // The tree is not loaded: only the changes.
  EXPECT_EQ(reload({SliceKind::Changes}), (std::vector<std::string>{"vcs://state/changes"}));
  reload({SliceKind::Tree});
  write_file(repo_ / "two.txt", "2");
  git_ok(repo_, {"add", "two.txt"});
  git_ok(repo_, {"commit", "-qm", "two"});
  EXPECT_EQ(reload({SliceKind::Changes}), (std::vector<std::string>{"vcs://state/changes", "vcs://state/tree"}));
  EXPECT_TRUE(arena_tree_lookup_path(*tree(service_->state()), "two.txt"));
  EXPECT_TRUE(service_->state().reloaded_at());
}

TEST_F(ReloadFollowUps, ABranchSwitchSeenByRepoInfoRefreshesTheBranches) {
  reload({SliceKind::RepoInfo, SliceKind::Branches});
  git_ok(repo_, {"checkout", "-qb", "feature"});
  EXPECT_EQ(reload({SliceKind::RepoInfo}), (std::vector<std::string>{"vcs://state/repo_info", "vcs://state/branches"}));
  const auto list = branches(service_->state());
  ASSERT_TRUE(list);
  const auto current = std::find_if(list->begin(), list->end(), [](const git::BranchInfo& b) { return b.is_current; });
  ASSERT_NE(current, list->end());
  EXPECT_EQ(current->name, "feature");
}

// The pull state taken with the status's upstream records is the one asking
// git about the upstream gives.
TEST(PullStateRefresh, TheStatusUpstreamRecordsGiveWhatGitWouldTell) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& repo, const fs::path& bare)> setup;
  };
  const auto with_origin = [](const fs::path& repo, const fs::path& bare) {
    git_ok(repo, {"remote", "add", "origin", bare.string()});
    git_ok(repo, {"fetch", "-q", "origin"});
  };
  const Case cases[] = {
      {"no remote", [](const fs::path&, const fs::path&) {}},
      {"no upstream, origin lacks the branch",
       [&](const fs::path& repo, const fs::path& bare) {
         with_origin(repo, bare);
         git_ok(repo, {"checkout", "-qb", "feature"});
         write_file(repo / "f.txt", "f\n");
         commit_all(repo, "feature");
       }},
      {"upstream one ahead",
       [&](const fs::path& repo, const fs::path& bare) {
         with_origin(repo, bare);
         git_ok(repo, {"branch", "-q", "-u", "origin/main"});
         write_file(repo / "a.txt", "a\n");
         commit_all(repo, "ahead");
       }},
      {"upstream gone",
       [&](const fs::path& repo, const fs::path& bare) {
         with_origin(repo, bare);
         git_ok(repo, {"branch", "-q", "-u", "origin/main"});
         git_ok(repo, {"update-ref", "-d", "refs/remotes/origin/main"});
       }},
      {"detached HEAD",
       [&](const fs::path& repo, const fs::path& bare) {
         with_origin(repo, bare);
         git_ok(repo, {"checkout", "-q", "--detach", "HEAD"});
       }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    const fs::path bare = make_bare_clone(repo, tmp.path() / "origin.git");
    c.setup(repo, bare);
    write_file(repo / "pending.txt", "p\n");
    auto service = make_service(repo);
    auto status = git::get_working_copy_status(service->provider(), repo, {});
    ASSERT_TRUE(status) << c.name;
    ASSERT_TRUE(git::upstream_resolves_per_status(*status).has_value()) << c.name;
    ASSERT_TRUE(refresh_pull_state(*service, *status)) << c.name;
    const auto stored = service->state().pull_state.read();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(*stored, git::pull_state(service->provider(), repo, std::nullopt, &*status)) << c.name;
  }
}

TEST_F(ReloadFollowUps, SparseSettingsAnnounceTheReMarkedTree) {
  write_file(repo_ / "art/a.png", "a");
  write_file(repo_ / "code/b.cpp", "b");
  git_ok(repo_, {"add", "."});
  git_ok(repo_, {"commit", "-qm", "files"});
  // A first store is a change, and a changed sparse slice announces the tree.
  EXPECT_EQ(reload({SliceKind::Sparse}), (std::vector<std::string>{"vcs://state/sparse", "vcs://state/tree"}));
  EXPECT_EQ(sparse_settings(service_->state())->mode, git::SparseMode::None);
  EXPECT_TRUE(reload({SliceKind::Sparse}).empty());
  reload({SliceKind::Tree});
  const auto tree_version = service_->state().tree.version();
  git_ok(repo_, {"sparse-checkout", "set", "--cone", "art"});
  EXPECT_EQ(reload({SliceKind::Sparse}), (std::vector<std::string>{"vcs://state/sparse", "vcs://state/tree"}));
  const auto settings = sparse_settings(service_->state());
  EXPECT_EQ(settings->mode, git::SparseMode::Cone);
  EXPECT_EQ(settings->patterns, (std::vector<std::string>{"art"}));
  EXPECT_GT(service_->state().tree.version(), tree_version);
  const auto marked = tree(service_->state());
  EXPECT_TRUE(arena_tree_lookup_path(*marked, "code/b.cpp")->is_sparse);
  EXPECT_FALSE(arena_tree_lookup_path(*marked, "art/a.png")->is_sparse);
}

TEST_F(ReloadFollowUps, LoadingAnnouncesTheTreeAndAFailedStepAnnouncesNothing) {
  reload({SliceKind::Changes, SliceKind::Tree});
  service_->state().loading = true;
  EXPECT_EQ(reload({SliceKind::Changes, SliceKind::Tree}), (std::vector<std::string>{"vcs://state/tree"}));
  EXPECT_FALSE(state_not_ready(*service_));
  // Nothing changed: no listener call, the stamp still moves.
  const auto stamp = service_->state().reloaded_at();
  EXPECT_TRUE(reload({SliceKind::Changes}).empty());
  EXPECT_GE(service_->state().reloaded_at(), stamp);

  // A broken ref store fails the branches step; the tree step still stores.
  TempDir other;
  fs::create_directories(other.path() / "plain");
  auto broken = make_service(other.path() / "plain", events_);
  broken->state().loading = true;
  auto failed = reload_state_after_head_change(*broken, {SliceKind::Branches, SliceKind::Sparse});
  EXPECT_FALSE(failed);
  EXPECT_TRUE(events_->take().empty());
  EXPECT_TRUE(state_not_ready(*broken));
  EXPECT_TRUE(is_sparse_loaded(broken->state()));
}

TEST_F(ReloadFollowUps, AnEmptyRepositoryGivesARootOnlyTree) {
  TempDir other;
  const fs::path empty = other.path() / "empty";
  fs::create_directories(empty);
  git_ok(empty, {"init", "-q"});
  auto service = make_service(empty, events_);
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
  EXPECT_EQ(events_->take(), (std::vector<std::string>{"vcs://state/tree"}));
  EXPECT_EQ(tree(service->state())->nodes.size(), 1u);
}

}  // namespace
}  // namespace tw2::git_service::test
