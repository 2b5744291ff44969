/*
 * Drives the service's reloads and its after-commit work with scripted loads, so that no back end
 * is needed. A test hands the providers to the service, sets flags that make a load or hook fail,
 * runs the reload, and then reads the loaded marks in the shared state and the call counters on
 * the fakes. The fixture's change listener keeps the bytes published last. The final test swaps in
 * providers whose status waits for the history walk, which shows that the two loads overlap.
 */
#include <fstream>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {
namespace {

// Each load answers without suspending, with an empty or one-entry result. The flags are read when
// a load is called, so a test may set them after set_load_providers. The counters rise before the
// flags are looked at, so a failed call still counts.
class FakeProviders : public VosselLoadProviders {
 public:
  bool fail_listing = false;
  bool fail_history = false;
  bool not_found_while_local = false;  // the walk answers 79 inside the local-only scope
  int listings = 0, statuses = 0, walks = 0;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override {
    ++statuses;
    co_return VosselStatus{};
  }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    ++listings;
    if (fail_listing) co_return std::unexpected(vcs::VcsError::internal("dump failed"));
    co_return std::vector<vossel::DumpEntry>{{"a.txt", std::string(64, 'c'), 0, 0, 0, 1, 1}};
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    ++walks;
    if (fail_history) co_return std::unexpected(vcs::VcsError::internal("walk failed"));
    // Anything but an override of true falls through to the empty success, so the same flag
    // refuses a local walk and lets a walk outside the local-only scope pass.
    if (not_found_while_local && vossel::current_local_only_override() == true)
      co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::CommandFailed{vossel::kNotFoundStatus, "Not found", nullptr}));
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    // The other loads return their data to the caller. This one has only success or failure to
    // return, so it writes the branches into the service's state itself.
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

// Counts an after_commit call before deciding its answer, so a hook that fails still shows 1 and a
// hook that was skipped shows 0. before_commit lets any commit through.
class CountingHook final : public vossel::CommitHook {
 public:
  int after = 0;
  bool fail = false;
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    ++after;
    if (fail) return std::unexpected(std::string("promotion failed"));
    return {};
  }
};

class ServiceReloads : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  std::shared_ptr<FakeProviders> providers = std::make_shared<FakeProviders>();
  std::vector<std::uint8_t> published;
  void SetUp() override {
    // The span does not own its bytes, so they are copied. assign replaces the former content, so
    // the tests compare only the latest publication, not the sum of them.
    service.state().set_change_listener([this](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
  }
  // A first hook that fails and a second one behind it.
  std::pair<std::shared_ptr<CountingHook>, std::shared_ptr<CountingHook>> add_failing_then_counting_hook() {
    // The order of registration matters: the counting hook can only show that a failure stops the
    // rest if it stands behind the failing one. The service and the test share both hooks, which
    // lets the test read the counters afterwards.
    auto first = std::make_shared<CountingHook>();
    first->fail = true;
    auto second = std::make_shared<CountingHook>();
    service.add_commit_hook(first);
    service.add_commit_hook(second);
    return {first, second};
  }
};

// The fixture creates providers but does not install them, so both reloads must report the lack
// through their result.
TEST_F(ServiceReloads, WithoutProvidersTheReloadsFail) {
  EXPECT_FALSE(service.load_changes(true).has_value());
  EXPECT_FALSE(service.reload_service_history().has_value());
}

TEST_F(ServiceReloads, ReloadsRunTheLoads) {
  service.set_load_providers(providers);
  ASSERT_TRUE(service.reload_service_state().has_value());
  EXPECT_TRUE(service.state().tree_loaded());
  EXPECT_TRUE(service.state().changes.is_loaded());
  ASSERT_TRUE(service.reload_service_history().has_value());
  EXPECT_TRUE(service.state().history.is_loaded());
}

// A history walk that misses what only the server has, inside the commit's
// local-only scope, runs once more with the server allowed.
TEST_F(ServiceReloads, AfterCommitANotFoundHistoryIsLoadedOnceMoreWithTheServerAllowed) {
  service.set_load_providers(providers);
  providers->not_found_while_local = true;
  const vossel::LogScope scope{};
  auto done = vossel::run_vossel_backend_op(
      [&] { return service.run_after_commit_work({dir.path(), "msg"}, std::string(64, 'a'), {"a.txt"}, scope); });
  EXPECT_TRUE(done.has_value());
  // The first walk runs local-only and is told not found, the second gets the empty list: 2 in
  // all. A count of 1 would mean that the retry is gone.
  EXPECT_EQ(providers->walks, 2);
  EXPECT_TRUE(service.state().history.is_loaded());
}

// The commit already stands when this work runs, so a failed listing and a failed walk must still
// give a result with a value. The listing's failure keeps the hooks from running but does not keep
// the status and history loads from being tried.
TEST_F(ServiceReloads, AfterCommitWorkReportsRefreshFailuresAsWarningsNotAsAFailedCommit) {
  service.set_load_providers(providers);
  auto [hook, second] = add_failing_then_counting_hook();
  providers->fail_listing = true;
  providers->fail_history = true;
  // This loop is never run. The channel only needs its executor, and try_receive below takes what
  // is already queued without waiting.
  asio::io_context io;
  auto channel = vcs::make_progress_channel(io.get_executor());
  vossel::LogScope scope{vcs::CancellationToken(), channel.sender};
  EXPECT_TRUE(service.run_after_commit_work({dir.path(), "msg"}, std::string(64, 'a'), {"a.txt"}, scope).has_value());
  EXPECT_EQ(hook->after, 0);  // no hook reads a tree that was not reloaded
  EXPECT_EQ(second->after, 0);
  EXPECT_EQ(providers->statuses, 1);
  // An internal error is not the not-found answer that earns a second walk, so the count stays at
  // 1.
  EXPECT_EQ(providers->walks, 1);
  // The same bytes as in the hook test below, where the loads succeed: a failed refresh does not
  // change what is published last.
  EXPECT_EQ(published, (std::vector<std::uint8_t>{1, 3}));
  // Each try_receive takes one update, so the order is checked too: cancelling is switched off
  // before the text is shown.
  auto first = channel.receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<vcs::progress_updates::Cancelable>(*first).value, false);
  auto text = channel.receiver.try_receive();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*text).text, "Updating workspace\u2026");
}

TEST_F(ServiceReloads, AfterCommitTheFirstFailingHookStopsTheRestAndTheCommitStands) {
  service.set_load_providers(providers);
  auto [hook, second] = add_failing_then_counting_hook();
  const vossel::LogScope scope{};
  auto done = vossel::run_vossel_backend_op(
      [&] { return service.run_after_commit_work({dir.path(), "msg"}, std::string(64, 'a'), {"a.txt"}, scope); });
  EXPECT_TRUE(done.has_value());
  // The listing succeeds here, so the hooks are reached: the first counts 1 and fails, the second
  // stays at 0, and the hook's error does not become the result of the commit.
  EXPECT_EQ(hook->after, 1);
  EXPECT_EQ(second->after, 0);
  EXPECT_EQ(published, (std::vector<std::uint8_t>{1, 3}));
}

// A status that can only finish once the history walk has begun: run one
// after the other, the changes load gives up waiting and fails.
class StatusAwaitsTheWalk final : public FakeProviders {
 public:
  bool walk_entered = false;
  // Holds a timer only while status is suspended, so the history walk can tell from it whether
  // there is anyone to wake.
  std::optional<asio::steady_timer> waiting;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) override {
    if (!walk_entered) {
      // The bound only ends a run that would otherwise hang.
      waiting.emplace(co_await asio::this_coro::executor, std::chrono::seconds(10));
      std::error_code ec;
      // Cancelling the timer ends the wait with an error, which use_awaitable alone would throw.
      // redirect_error puts it in ec, and ec is not read: walk_entered tells a wake-up by the walk
      // from a wait that ran out.
      co_await waiting->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiting.reset();
      if (!walk_entered) co_return std::unexpected(vcs::VcsError::internal("the history walk never began"));
    }
    co_return co_await FakeProviders::status(scan);
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string> branch, std::map<std::string, std::string> heads, std::uint32_t length) override {
    // Set before the cancel, so that a woken status finds it true. If the walk comes first, there
    // is no timer to cancel and status later skips the wait.
    walk_entered = true;
    if (waiting) waiting->cancel();
    co_return co_await FakeProviders::history(std::move(branch), std::move(heads), length);
  }
};

TEST_F(ServiceReloads, TheChangesLoadAndTheHistoryReloadRunSideBySide) {
  auto paired = std::make_shared<StatusAwaitsTheWalk>();
  service.set_load_providers(paired);
  const vossel::PostCommitRefresh refresh = vossel::run_post_commit_refresh(service);
  ASSERT_TRUE(refresh.changes.has_value()) << refresh.changes.error().display();
  ASSERT_TRUE(refresh.history.has_value()) << refresh.history.error().display();
  EXPECT_TRUE(service.state().changes.is_loaded());
  EXPECT_TRUE(service.state().history.is_loaded());
  // The base class does the counting and the override reaches it only when the walk has begun, so
  // 1 also rules out a status that gave up.
  EXPECT_EQ(paired->statuses, 1);
  EXPECT_EQ(paired->walks, 1);
}

}  // namespace
}  // namespace tw2::vossel_service
