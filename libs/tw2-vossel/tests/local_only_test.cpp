/*
 * Tests the override that keeps engine calls local, the retry that lifts it for a failed
 * operation, and the refresh that follows a commit. run_vossel_backend_op runs its callable with
 * the override set to true; inside it, run_with_online_retry may run an operation a second time
 * with the override set to false. That happens for status 80 when the configured remote is usable
 * and the machine is not offline. The offline setting and the reachability marks outlive a single
 * test, so the tests that change them also put them back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support_service_hooks.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using vcs::vcs_errors::CommandFailed;
using Result = std::expected<int, vcs::VcsError>;

// Puts the status both in the exit code and in the attached VosselCallFailure, so the error agrees
// with itself whichever of the two is read.
vcs::VcsError status_failure(std::int32_t status) {
  const std::string text = "vossel op failed (status " + std::to_string(status) + ")";
  return CommandFailed{status, text, std::make_shared<VosselCallFailure>(text, status)};
}

constexpr const char* kRemote = "vossel://example.invalid:1/r";

class OnlineRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    set_machine_offline_for_testing(false);
    root_ = dir_ / "repo";
    set_remote(std::string("remote_url = \"") + kRemote + "\"\n");
  }
  // nullopt removes the forced offline answer instead of forcing "online". The mark on kRemote is
  // undone too, because several tests set it.
  void TearDown() override {
    set_machine_offline_for_testing(std::nullopt);
    mark_remote_reachable(kRemote);
  }
  // Opening the stream truncates the file, so each call replaces the whole configuration. A text
  // without remote_url therefore leaves the repository without a remote.
  void set_remote(const std::string& text) {
    fs::create_directories(root_ / ".vossel");
    std::ofstream(root_ / ".vossel" / "config.toml") << text;
  }
  // An operation failing with `first` the first time, then succeeding; it
  // records the local-only decision each attempt would put in its globals.
  auto failing_once(std::int32_t first) {
    // The number of recorded decisions doubles as the attempt counter. decisions_ must be empty
    // when the operation first runs, or the first attempt would count as a later one and succeed.
    return [this, first]() -> Result {
      decisions_.push_back(call_must_run_local_only(root_));
      if (decisions_.size() == 1) return std::unexpected(status_failure(first));
      return 7;
    };
  }
  ::vossel::testing::TempDir dir_;
  fs::path root_;
  std::vector<bool> decisions_;
};

TEST(LocalOnlyOverride, ScopesNestAndRestoreAlsoWhenUnwinding) {
  EXPECT_EQ(current_local_only_override(), std::nullopt);
  {
    LocalOnlyOverrideScope outer(true);
    EXPECT_EQ(current_local_only_override(), true);
    {
      LocalOnlyOverrideScope inner(false);
      EXPECT_EQ(current_local_only_override(), false);
    }
    EXPECT_EQ(current_local_only_override(), true);
    // run_with_server_allowed changes the override for its callable. The exception leaves it
    // early, and the outer value must be back all the same.
    EXPECT_THROW(run_with_server_allowed([]() -> int { throw std::runtime_error("dropped"); }), std::runtime_error);
    EXPECT_EQ(current_local_only_override(), true);
  }
  EXPECT_EQ(current_local_only_override(), std::nullopt);
}

TEST(LocalOnlyOverride, OtherThreadsDoNotSeeIt) {
  run_vossel_backend_op([] {
    // Starts as true so that nullopt can only come from the other thread's own read.
    std::optional<bool> seen = true;
    std::thread([&] { seen = current_local_only_override(); }).join();
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(current_local_only_override(), true);
    return 0;
  });
}

TEST_F(OnlineRetry, ScopeMakesGlobalsLocalOnlyEvenWhenOnline) {
  EXPECT_FALSE(call_must_run_local_only(root_));
  EXPECT_TRUE(run_vossel_backend_op([&] { return call_must_run_local_only(root_); }));
  EXPECT_EQ(current_local_only_override(), std::nullopt);
}

// Just the first row is retried: status 80, a real remote, and nothing that says it cannot be
// reached. A localhost remote and a missing remote_url both count as having no server.
TEST_F(OnlineRetry, ShouldRetryOnlineTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    vcs::VcsError failure;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"80 with a reachable remote", [] {}, status_failure(80), true},
      {"81 is not retried", [] {}, status_failure(81), false},
      {"79 is not retried", [] {}, status_failure(79), false},
      {"not a command failure", [] {}, vcs::vcs_errors::Cancelled{}, false},
      {"marked unreachable", [] { mark_remote_unreachable(kRemote); }, status_failure(80), false},
      {"offline", [] { set_machine_offline_for_testing(true); }, status_failure(80), false},
      {"pseudo-remote", [this] { set_remote("remote_url = \"vossel://localhost\"\n"); }, status_failure(80), false},
      {"no remote", [this] { set_remote("identity = \"x\"\n"); }, status_failure(80), false},
  };
  for (const auto& c : cases) {
    // Run here and not while the table is built, because the rows change shared state. The lines
    // after the check restore the defaults for the next row.
    c.arrange();
    // Inside the scope too: the test looks past the override.
    const bool answer = run_vossel_backend_op([&] { return should_retry_online(root_, c.failure); });
    EXPECT_EQ(answer, c.retry) << c.name;
    mark_remote_reachable(kRemote);
    set_machine_offline_for_testing(false);
    set_remote(std::string("remote_url = \"") + kRemote + "\"\n");
  }
}

TEST_F(OnlineRetry, StageFailureInsideTheScopeIsRetriedOnceWithTheServer) {
  const Result result = run_vossel_backend_op([&] { return run_with_online_retry(root_, failing_once(80)); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  // The first attempt ran local-only and the second was allowed to use the server.
  EXPECT_EQ(decisions_, (std::vector<bool>{true, false}));
}

// The attempts fail with 80 and then 41. The caller gets 41, the error of the last attempt, and
// there is no third one.
TEST_F(OnlineRetry, SecondFailureStands) {
  int attempts = 0;
  const Result result = run_vossel_backend_op([&] {
    return run_with_online_retry(root_, [&]() -> Result {
      ++attempts;
      return std::unexpected(status_failure(attempts == 1 ? 80 : 41));
    });
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<CommandFailed>()->exit_code, 41);
  EXPECT_EQ(attempts, 2);
}

TEST_F(OnlineRetry, NoRetryOutsideTheScopeOrWithoutAUsableServer) {
  // Without the scope the first attempt was already free to use the server, so repeating it would
  // change nothing.
  const Result outside = run_with_online_retry(root_, failing_once(80));
  EXPECT_FALSE(outside.has_value());
  EXPECT_EQ(decisions_.size(), 1u);

  decisions_.clear();
  mark_remote_unreachable(kRemote);
  const Result unreachable = run_vossel_backend_op([&] { return run_with_online_retry(root_, failing_once(80)); });
  EXPECT_FALSE(unreachable.has_value());
  EXPECT_EQ(decisions_.size(), 1u);

  decisions_.clear();
  // Makes the remote usable again, which leaves status 81 as the sole reason for not retrying.
  mark_remote_reachable(kRemote);
  const Result payload = run_vossel_backend_op([&] { return run_with_online_retry(root_, failing_once(81)); });
  EXPECT_FALSE(payload.has_value());
  EXPECT_EQ(decisions_.size(), 1u);
}

TEST(PostCommitRefresh, HistoryNotFoundIsRerunOnceWithTheServerEvenOffline) {
  set_machine_offline_for_testing(true);
  support_test::SupportServiceHooks service;
  // Two failures are queued so that the rerun fails as well. The recorded overrides, true and then
  // false, show that both were used, and the changes are loaded once because just the history is
  // rerun.
  service.history_results.push_back(std::unexpected(status_failure(79)));
  service.history_results.push_back(std::unexpected(status_failure(79)));
  const PostCommitRefresh refresh = run_vossel_backend_op([&] { return run_post_commit_refresh(service); });
  // Reset before the checks, since a failing ASSERT would return and leave the machine offline for
  // later tests.
  set_machine_offline_for_testing(std::nullopt);
  EXPECT_TRUE(refresh.changes.has_value());
  EXPECT_EQ(service.load_changes_calls, 1);
  ASSERT_FALSE(refresh.history.has_value()) << "the rerun's result replaces the first and is final";
  EXPECT_EQ(service.history_overrides, (std::vector<std::optional<bool>>{true, false}));
}

TEST(PostCommitRefresh, OtherHistoryFailuresAreNotRerun) {
  support_test::SupportServiceHooks service;
  service.history_results.push_back(std::unexpected(status_failure(80)));
  const PostCommitRefresh refresh = run_post_commit_refresh(service);
  EXPECT_FALSE(refresh.history.has_value());
  EXPECT_EQ(service.history_overrides.size(), 1u);
  // The same hooks are used again with a single failure queued. The rerun finds the queue empty
  // and gets a success. This call is made outside run_vossel_backend_op, so the rerun does not
  // depend on that scope.
  service.history_results.push_back(std::unexpected(status_failure(79)));
  const PostCommitRefresh recovered = run_post_commit_refresh(service);
  EXPECT_TRUE(recovered.history.has_value());
}

}  // namespace
}  // namespace tw2::vossel
