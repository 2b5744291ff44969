/*
 * Checks the order in which an engine operation, the token hook and the login hook are called when
 * sign-in fails, and the limits around listing remote branches. A Script supplies the answers and
 * logs the calls, and the fixture's hooks and operation consume it front to back, so one
 * comparison of the log proves both order and count. Further tests cover the offline stop, the
 * probe of a server recorded as unreachable, and a listing that outlasts its time limit. The
 * offline override and the reachability record outlive a single service, so the tests put them
 * back.
 */
#include "tw2/vossel_service/sign_in_retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/offline.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

// Stands for a user with nothing stored and a server that answers yes for any address. The retry
// tests therefore depend on the hooks, not on these answers.
class NoSignInQueries : public SignInQueries {
 public:
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string) override { co_return true; }
};

template <class T>
T run_now(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Each list is a queue taken from the front. A test has to supply an answer for each call it
// expects, since front() on an empty vector is undefined. The operation and both hooks share one
// call log, which keeps their relative order.
struct Script {
  std::vector<std::expected<bool, vcs::VcsError>> auth;   // answers in order (force false, then true)
  std::vector<std::expected<bool, vcs::VcsError>> login;  // answers in order
  std::vector<std::expected<int, vcs::VcsError>> runs;    // the operation's results in order
  std::vector<std::string> calls;
};

class SignInRetry : public ::testing::Test {
 protected:
  // Pins the machine as online, so the results do not depend on the network of the machine that
  // runs the tests. TearDown removes the override again for the tests that follow.
  void SetUp() override { vossel::set_machine_offline_for_testing(false); }
  void TearDown() override { vossel::set_machine_offline_for_testing(std::nullopt); }
  // Stands before service because members are initialised in the order of declaration and the
  // service's state is built from this path.
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  NoSignInQueries queries;
  Script script;

  // Installs only what is asked for and removes nothing, so a caller that wants a hook gone must
  // clear it first. Each hook logs its call before it answers, so a failing call is in the log
  // too.
  void install(bool with_auth, bool with_login) {
    if (with_auth)
      service.set_auth_hook([this](bool force) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
        script.calls.push_back(force ? "auth(true)" : "auth(false)");
        auto answer = script.auth.front();
        script.auth.erase(script.auth.begin());
        co_return answer;
      });
    if (with_login)
      service.set_login_hook([this](bool after) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
        script.calls.push_back(after ? "login(true)" : "login(false)");
        auto answer = script.login.front();
        script.login.erase(script.login.begin());
        co_return answer;
      });
  }
  std::expected<int, vcs::VcsError> run(RetryInstance instance = RetryInstance::Sync) {
    // The operation has to be repeatable, so it is a callable that makes a new coroutine for each
    // run, and each run takes the next scripted result.
    EngineOperation<int> op = [this]() -> asio::awaitable<std::expected<int, vcs::VcsError>> {
      script.calls.push_back("op");
      auto answer = script.runs.front();
      script.runs.erase(script.runs.begin());
      co_return answer;
    };
    return run_now(retry_after_auth_refresh<int>(service, queries, instance, op));
  }
};

// A bare failure with status 16, which is_auth_error accepts. The tests compare its text to tell
// the operation's own failure from an error that came from a hook.
const vcs::VcsError kAuthFailure = vossel::last_event_message_or_code({}, 16);
std::expected<int, vcs::VcsError> auth_failed() { return std::unexpected(kAuthFailure); }
std::expected<bool, vcs::VcsError> hook_failed(std::string text) { return std::unexpected(vcs::VcsError::internal(std::move(text))); }

TEST(IsAuthError, WrappedCodesAndTexts) {
  EXPECT_TRUE(is_auth_error(vossel::last_event_message_or_code({}, 16)));
  EXPECT_TRUE(is_auth_error(vossel::last_event_message_or_code({}, 17)));
  EXPECT_FALSE(is_auth_error(vossel::last_event_message_or_code({}, 41)));
  // Errors without a status are judged by their text. A missing token or authorization header
  // counts, while "not authorized" does not, although the words are close.
  EXPECT_TRUE(is_auth_error(vcs::VcsError::internal("push: No token stored for host")));
  EXPECT_TRUE(is_auth_error(vcs::VcsError::internal("rpc: authorization header required")));
  EXPECT_FALSE(is_auth_error(vcs::VcsError::internal("user is not authorized")));
}

TEST_F(SignInRetry, WithoutHooksTheOperationRunsOnce) {
  // One result is enough: with no hook to renew anything, an auth failure must come back as it is.
  // A second run would find the list empty.
  script.runs = {auth_failed()};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kAuthFailure.display());
  EXPECT_EQ(script.calls, std::vector<std::string>{"op"});
}

TEST_F(SignInRetry, ARemintRunsTheOperationAgainOnceOnly) {
  install(true, true);
  script.auth = {true, true};
  // Both runs fail with an auth error. The first leads to auth(true) and a second run; the second
  // failure is returned, without another round and without a login.
  script.runs = {auth_failed(), auth_failed()};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_auth_error(r.error()));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"auth(false)", "op", "auth(true)", "op"}));
}

TEST_F(SignInRetry, ALoginBeforeTheOperationIsNotAskedAgain) {
  install(true, true);
  // The failed mint leads to login(false), which uses up the one login. When the re-mint fails as
  // well, no login(true) follows, and the caller gets the operation's failure rather than "re-mint
  // failed".
  script.auth = {hook_failed("mint unavailable"), hook_failed("re-mint failed")};
  script.login = {true};
  script.runs = {auth_failed()};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kAuthFailure.display());
  EXPECT_EQ(script.calls, (std::vector<std::string>{"auth(false)", "login(false)", "op", "auth(true)"}));
}

TEST_F(SignInRetry, ALoginAfterTheFailureRunsTheOperationAgain) {
  install(true, true);
  // Here the first mint works, so no login has been asked for yet. After the failed re-mint
  // login(true) may still run, and its success earns the second run, which gives 7.
  script.auth = {true, hook_failed("re-mint failed")};
  script.login = {true};
  script.runs = {auth_failed(), 7};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"auth(false)", "op", "auth(true)", "login(true)", "op"}));
}

TEST_F(SignInRetry, HookFailuresBecomeInternalErrors) {
  struct Case {
    const char* name;
    bool login;
    std::vector<std::expected<bool, vcs::VcsError>> auth, logins;
    std::vector<std::expected<int, vcs::VcsError>> runs;
    std::string error;
  };
  // The error of the hook asked last wins: "login refused" replaces "no mint" when there is a
  // login hook. The first two cases script no runs, as the operation must not start when neither a
  // token nor a login was obtained.
  const Case cases[] = {
      {"mint fails, no login hook", false, {hook_failed("no mint")}, {}, {}, "no mint"},
      {"mint fails, login fails", true, {hook_failed("no mint")}, {hook_failed("login refused")}, {}, "login refused"},
      {"re-mint fails, no login hook", false, {true, hook_failed("no re-mint")}, {}, {auth_failed()}, "no re-mint"},
      {"re-mint fails, login fails", true, {true, hook_failed("no re-mint")}, {hook_failed("login refused")},
       {auth_failed()}, "login refused"},
  };
  for (const Case& c : cases) {
    // install only adds hooks, so without this the login hook of the second case would still be
    // there in the third, which needs it missing.
    service.set_auth_hook(nullptr);
    service.set_login_hook(nullptr);
    script = Script{c.auth, c.logins, c.runs, {}};
    install(true, c.login);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<vcs::vcs_errors::Internal>()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST_F(SignInRetry, RemoteHeadsUseTheTokenHookOnlyAndOfflineStopsEverything) {
  install(true, true);
  // Both hooks are installed, yet the failed mint ends the call: a RemoteHeads run does not fall
  // back to the login hook, and the operation is not started.
  script.auth = {hook_failed("no mint")};
  auto r = run(RetryInstance::RemoteHeads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "no mint");
  EXPECT_EQ(script.calls, std::vector<std::string>{"auth(false)"});

  // No answers are left in the script at this point. The empty log shows that the offline check
  // comes before the hooks and the operation.
  vossel::set_machine_offline_for_testing(true);
  script.calls.clear();
  auto offline = run();
  ASSERT_FALSE(offline.has_value());
  EXPECT_NE(offline.error().display().find("No network connection"), std::string::npos);
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(SignInRetry, RemoteHeadsRefreshAndItsTimeLimit) {
  RemoteBranchLister lister = []() -> asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> {
    co_return std::vector<VosselBranchSummary>{{"b1", "main", std::string(64, 'a'), true},
                                               {"b2", "gone", std::string(64, '0'), false},
                                               {"b1", "main", std::string(64, 'c'), true}};
  };
  ASSERT_TRUE(run_now(refresh_remote_heads(service, queries, lister)).has_value());
  // Of the three entries one remains: b2, with its all-zero id, is left out, and the second b1
  // replaces the first, so the id made of 'c' wins over the one made of 'a'.
  EXPECT_EQ(service.state().read_remote_heads(), (std::map<std::string, std::string>{{"b1", std::string(64, 'c')}}));

  RemoteBranchLister slow = []() -> asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> {
    // Later than any stall of a loaded machine, so waiting it out breaks the bound below.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::vector<VosselBranchSummary>{};
  };
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  auto pending = asio::co_spawn(io, list_remote_branches_timed(slow, std::chrono::milliseconds(50)), asio::use_future);
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto timed = pending.get();  // the slow listing goes on detached; its answer is dropped
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().display(), "vossel: remote branch list timed out");
  // The bound lies far above the 50 ms limit and well below the 60 s timer, so a loaded machine
  // passes and a call that waits the timer out fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The sync and push pre-check is the back end's own: a server recorded
// unreachable is probed for real (the project's sign-in queries, which here
// answer for any server, are not asked), and only an answer clears the
// record.
TEST_F(SignInRetry, AServerRecordedUnreachableIsProbedByTheBackEndsPreCheck) {
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, host_folder.path());
  ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
  struct Case {
    const char* name;
    std::string url;
    bool reached;
  };
  const Case cases[] = {
      {"nothing listens", "grpcs://127.0.0.1:9", false},
      {"the server answers", host.grpcs_url(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.path() / ".vossel");
    // Opening the stream truncates the file, so each case replaces the address of the one before.
    // The check below confirms that the new address is the one read back.
    std::ofstream(dir.path() / ".vossel" / "config.toml") << "remote_url = \"" << c.url << "\"\n";
    ASSERT_EQ(vossel::configured_remote_url(dir.path()), std::optional<std::string>(c.url));
    vossel::mark_remote_unreachable(c.url);
    script.calls.clear();
    // Assigned rather than appended: the unreachable case does not reach the operation and leaves
    // its 7 behind.
    script.runs = {7};
    auto r = run(RetryInstance::Sync);
    if (c.reached) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // No hooks are installed in this test, so once the probe has got through, the operation is
      // the only call.
      EXPECT_EQ(script.calls, std::vector<std::string>{"op"});
      EXPECT_FALSE(vossel::is_remote_marked_unreachable(c.url));
    } else {
      ASSERT_FALSE(r.has_value());
      const auto* failed = r.error().get_if<vcs::vcs_errors::CommandFailed>();
      ASSERT_NE(failed, nullptr) << r.error().display();
      // This message carries the whole configured address, with scheme and port.
      EXPECT_EQ(failed->stderr_text, "Could not reach the Vossel server at " + c.url + ".");
      EXPECT_TRUE(script.calls.empty());
      EXPECT_TRUE(vossel::is_remote_marked_unreachable(c.url));
    }
    // After the unreachable case the record is still set. It is kept by address outside the
    // service, so it is cleared here for whatever runs next.
    vossel::mark_remote_reachable(c.url);
  }
  ::vossel::grpc::set_grpc_extra_ca_file({});
}

// A plain function with by-value parameters: they are copied into the coroutine's frame and live
// as long as the listing does. wait() blocks the thread instead of suspending the coroutine, so a
// timer that needs the same thread could not fire.
asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> blocking_listing(
    std::shared_future<void> released, std::shared_ptr<std::promise<void>> finished) {
  released.wait();
  finished->set_value();
  co_return std::vector<VosselBranchSummary>{{"b1", "main", std::string(64, 'a'), true}};
}

// The engine's listing blocks its thread. It is released only once the
// timed call has returned and the caller's io_context has run out of work:
// neither may wait for it. The test's own waits are bounded so that a
// listing run where it holds the waiter fails rather than hangs.
TEST_F(SignInRetry, ABlockingListingIsGivenUpAtTheLimitAndLeftBehind) {
  constexpr auto kBound = std::chrono::seconds(30);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto listing_finished = finished->get_future();
  // The listing owns what it waits on, as a lister's listing must: a
  // coroutine lambda with captures would read them from the lister, which
  // goes with the timed call while the listing still runs.
  RemoteBranchLister blocking = [released, finished] { return blocking_listing(released, finished); };
  asio::io_context io;
  auto pending = asio::co_spawn(io, list_remote_branches_timed(blocking, std::chrono::milliseconds(50)), asio::use_future);
  std::promise<void> ran_out;
  auto io_done = ran_out.get_future();
  // The loop gets a thread of its own so that the test's thread can wait with a bound. ran_out is
  // set only after run has returned, which is when the loop has no work left.
  std::thread runner([&] {
    io.run();
    ran_out.set_value();
  });
  const bool answered = pending.wait_for(kBound) == std::future_status::ready;
  // If no answer came in time, the second wait is skipped, as the test has failed already.
  const bool io_ran_out = answered && io_done.wait_for(kBound) == std::future_status::ready;
  // Release and join come before the first ASSERT. An ASSERT that returned earlier would destroy a
  // joinable thread, which terminates the program, and join itself could hang on a listing that is
  // still held.
  release.set_value();
  runner.join();
  ASSERT_TRUE(answered) << "the waiter was held by the listing";
  EXPECT_TRUE(io_ran_out) << "the caller's io_context waited for the listing given up";
  auto timed = pending.get();
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().display(), "vossel: remote branch list timed out");
  // Without this, a listing that was never started would pass as well, since it times out just the
  // same.
  EXPECT_EQ(listing_finished.wait_for(kBound), std::future_status::ready) << "the listing was never run";
}

}  // namespace
}  // namespace tw2::vossel_service
