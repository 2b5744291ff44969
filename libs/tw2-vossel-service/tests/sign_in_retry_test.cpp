#include "tw2/vossel_service/sign_in_retry.hpp"

#include <future>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

TEST(IsAuthError, Phrases) {
  struct Case {
    std::string text;
    bool auth;
  };
  const Case cases[] = {
      {"engine: NotAuthenticated", true},
      {"x NotAuthorized y", true},
      {"Not authorized to push", true},
      {"authorization header required", true},
      {"the call does not have valid authentication credentials", true},
      {"No token stored for host", true},
      {"not authorized", false},
      {"disk full", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_auth_error(vcs::VcsError::internal(c.text)), c.auth) << c.text;
}

// Scripted hooks and operation; every call is recorded in `calls`.
struct RetryScript : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  std::vector<std::string> calls;
  std::deque<std::expected<bool, vcs::VcsError>> mint_answers;
  std::deque<std::expected<bool, vcs::VcsError>> login_answers;
  std::deque<std::expected<int, vcs::VcsError>> op_answers;

  static vcs::VcsError auth_failure() { return vcs::VcsError::internal("NotAuthenticated"); }

  void with_auth() {
    service.set_auth_hook([this](bool force) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
      calls.push_back(force ? "mint!" : "mint");
      auto a = mint_answers.front();
      mint_answers.pop_front();
      co_return a;
    });
  }
  void with_login() {
    service.set_login_hook([this]() -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
      calls.push_back("login");
      auto a = login_answers.front();
      login_answers.pop_front();
      co_return a;
    });
  }
  std::expected<int, vcs::VcsError> run(RetryInstance instance = RetryInstance::Sync,
                                        std::expected<void, vcs::VcsError> pre_check = {}) {
    RetryEnvironment environment;
    environment.server_check = [pre_check](const std::filesystem::path&) { return pre_check; };
    environment.machine_offline = [pre_check] { return !pre_check.has_value(); };
    std::function<asio::awaitable<std::expected<int, vcs::VcsError>>()> op =
        [this]() -> asio::awaitable<std::expected<int, vcs::VcsError>> {
      calls.push_back("op");
      auto a = op_answers.front();
      op_answers.pop_front();
      co_return a;
    };
    return run_to_end(retry_after_auth_refresh<int>(service, instance, std::move(op), environment));
  }
};

using Calls = std::vector<std::string>;

TEST_F(RetryScript, NoHooksRunsOnceAndReturnsTheAuthFailure) {
  op_answers = {std::unexpected(auth_failure())};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "NotAuthenticated");
  EXPECT_EQ(calls, (Calls{"op"}));
}

TEST_F(RetryScript, FailedPreCheckCallsNothing) {
  with_auth();
  auto r = run(RetryInstance::Sync, std::unexpected(vcs::VcsError::internal("No network connection")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "No network connection");
  EXPECT_TRUE(calls.empty());
  r = run(RetryInstance::RemoteHeads, std::unexpected(vcs::VcsError::internal("offline")));
  EXPECT_EQ(r.error().display(), "No network connection");
}

TEST_F(RetryScript, ReMintRunsASecondTimeAndNeverAThird) {
  with_auth();
  with_login();
  mint_answers = {true, true};
  op_answers = {std::unexpected(auth_failure()), std::unexpected(vcs::VcsError::internal("Not authorized again"))};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Not authorized again");
  EXPECT_EQ(calls, (Calls{"mint", "op", "mint!", "op"}));
}

TEST_F(RetryScript, LoginBeforeTheOperationIsNotAskedAgain) {
  with_auth();
  with_login();
  mint_answers = {std::unexpected(vcs::VcsError::internal("no mint")), std::unexpected(vcs::VcsError::internal("no"))};
  login_answers = {true};
  op_answers = {std::unexpected(auth_failure())};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "NotAuthenticated");
  EXPECT_EQ(calls, (Calls{"mint", "login", "op", "mint!"}));
}

TEST_F(RetryScript, FailureTable) {
  struct Case {
    const char* name;
    bool auth, login;
    std::deque<std::expected<bool, vcs::VcsError>> mints, logins;
    std::deque<std::expected<int, vcs::VcsError>> ops;
    std::expected<int, vcs::VcsError> result;
    Calls calls;
  };
  auto err = [](const char* t) { return std::unexpected(vcs::VcsError::internal(t)); };
  const std::vector<Case> cases = {
      {"mint fails, no login", true, false, {err("mint text")}, {}, {}, err("mint text"), {"mint"}},
      {"mint fails, login fails", true, true, {err("m")}, {err("login text")}, {}, err("login text"),
       {"mint", "login"}},
      {"other failure passes", true, true, {true}, {}, {err("disk full")}, err("disk full"), {"mint", "op"}},
      {"re-mint fails, no login", true, false, {true, err("remint text")}, {}, {err("No token stored")},
       err("remint text"), {"mint", "op", "mint!"}},
      {"re-mint fails, login signs in", true, true, {true, err("r")}, {true}, {err("NotAuthorized"), 7}, 7,
       {"mint", "op", "mint!", "login", "op"}},
      {"login without sign-in keeps the error", true, true, {true, err("r")}, {false}, {err("NotAuthorized")},
       err("NotAuthorized"), {"mint", "op", "mint!", "login"}},
      {"login fails after the operation", false, true, {}, {err("login broke")}, {err("NotAuthorized")},
       err("login broke"), {"op", "login"}},
      {"success", true, true, {true}, {}, {5}, 5, {"mint", "op"}},
  };
  for (const Case& c : cases) {
    calls.clear();
    service.set_auth_hook(nullptr);
    service.set_login_hook(nullptr);
    if (c.auth) with_auth();
    if (c.login) with_login();
    mint_answers = c.mints;
    login_answers = c.logins;
    op_answers = c.ops;
    auto r = run();
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.name;
    if (r) EXPECT_EQ(*r, *c.result) << c.name;
    else EXPECT_EQ(r.error().display(), c.result.error().display()) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(RetryScript, RemoteHeadsInstanceNeverAsksForALogin) {
  with_auth();
  with_login();
  mint_answers = {std::unexpected(vcs::VcsError::internal("cannot mint"))};
  auto r = run(RetryInstance::RemoteHeads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "cannot mint");
  EXPECT_EQ(calls, (Calls{"mint"}));
}

// A provider whose server listing waits until the test lets it answer.
class SlowListing : public FakeProvider {
 public:
  std::shared_future<void> release;
  asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list_remote()
      override {
    if (release.valid()) release.wait();
    co_return branches;
  }
};

TEST(RefreshRemoteHeads, ListingReplacesTheHeadsAndALateOneKeepsThem) {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  auto provider = std::make_shared<SlowListing>();
  const std::string a(64, 'a'), b(64, 'b');
  provider->branches = std::vector<vossel::BranchEntry>{
      {"B1", "main", a, "", 0, true, 0}, {"B2", "x", std::string(64, '0'), "", 0, false, 0}, {"B1", "m", b, "", 0, false, 0}};
  RetryEnvironment online;
  online.machine_offline = [] { return false; };
  ASSERT_TRUE(run_to_end(refresh_remote_heads(service, provider, online)).has_value());
  EXPECT_EQ(service.state().read_remote_heads(), (std::map<std::string, std::string>{{"B1", b}}));

  std::promise<void> gate;
  provider->release = gate.get_future().share();
  provider->branches = std::vector<vossel::BranchEntry>{{"B9", "other", a, "", 0, true, 0}};
  std::expected<void, vcs::VcsError> late;
  {
    asio::io_context io;
    auto f = asio::co_spawn(io, refresh_remote_heads(service, provider, online, std::chrono::milliseconds(50)),
                            asio::use_future);
    // The answer is held back until the timed-out result has been seen.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    late = f.get();
    gate.set_value();
    io.run();
  }
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), kRemoteBranchListTimedOut);
  EXPECT_EQ(service.state().read_remote_heads(), (std::map<std::string, std::string>{{"B1", b}}));
}

}  // namespace
}  // namespace tw2::vossel_service::test
