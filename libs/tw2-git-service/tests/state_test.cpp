#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "service_fixture.hpp"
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
}

}  // namespace
}  // namespace tw2::git_service::test
