/*
 * Runs the fetch command against a broken and then a working origin and reads the project's fetch
 * record after each. The record is shared with the command under the status mutex, so each look at
 * it holds the lock in its own block and lets go before the next command runs. The last part
 * clears the records to see one made from nothing.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace fetch_record_cases {

// The fetch record changes only after a fetch that succeeded: a failed one
// leaves its text and its last fetch time, a first success creates it.
TEST_F(VcsCommandTest, OnlyASuccessfulFetchTouchesTheFetchRecord) {
  const auto earlier = std::chrono::steady_clock::now() - std::chrono::hours(1);
  {
    std::lock_guard lock(env->fetch_status->mutex);
    auto& record = env->fetch_status->projects[kGitProject][""];
    record.error = "offline";
    record.last_fetch = earlier;
    record.flag = true;
  }
  const auto url = git_line(clones.mine, {"remote", "get-url", "origin"});
  // A path with no repository behind it makes the fetch fail without a network.
  git_ok(clones.mine, {"remote", "set-url", "origin", (clones.tmp.path() / "gone.git").string()});
  h.error("fetch", git_args());
  {
    std::lock_guard lock(env->fetch_status->mutex);
    const auto& record = env->fetch_status->projects[kGitProject][""];
    EXPECT_EQ(record.error, "offline");
    EXPECT_EQ(record.last_fetch, earlier);
    EXPECT_TRUE(record.flag);
  }
  git_ok(clones.mine, {"remote", "set-url", "origin", url});
  EXPECT_EQ(h.ok("fetch", git_args()), json(nullptr));
  {
    std::lock_guard lock(env->fetch_status->mutex);
    const auto& record = env->fetch_status->projects[kGitProject][""];
    EXPECT_EQ(record.error, std::nullopt);
    ASSERT_TRUE(record.last_fetch.has_value());
    EXPECT_GT(*record.last_fetch, earlier);
    EXPECT_FALSE(record.flag);
  }
  {
    std::lock_guard lock(env->fetch_status->mutex);
    env->fetch_status->projects.clear();
  }
  EXPECT_EQ(h.ok("fetch", git_args({{"repo", ""}})), json(nullptr));
  std::lock_guard lock(env->fetch_status->mutex);
  // This check has to come first: operator[] on the next line would itself add an empty record for
  // a missing id.
  ASSERT_TRUE(env->fetch_status->projects[kGitProject].contains("")) << "the root's record has the empty id";
  EXPECT_TRUE(env->fetch_status->projects[kGitProject][""].last_fetch.has_value());
}

}  // namespace fetch_record_cases
}  // namespace tw2::commands::vcs::test
