#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "repository_fixture.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

CallBody succeed() {
  return [](SharedRepository) -> asio::awaitable<CallOutcome> { co_return CallOutcome{}; };
}

TEST(CallFrame, AFailedOpenStillFinishesAndRelaysItsOutcome) {
  RepositoryCall call;
  vossel::testing::LogCapture log(base::kLogInfo);
  auto outcome = call.run(run_repository_call("vossel::branch::list", call.dir / "absent", CallForm::Reading,
                                              "VosselBranchListArgs", succeed()));
  EXPECT_EQ(outcome.code, 89);
  EXPECT_EQ(outcome.message, "Repository not found: " + (call.dir / "absent").string());
  EXPECT_EQ(log.count("Executing command: vossel::branch::list"), 1u);
  EXPECT_EQ(log.count("Command arguments: VosselBranchListArgs"), 1u);
  EXPECT_EQ(log.count("Finished command: vossel::branch::list ("), 1u);
  EXPECT_EQ(log.count("strong reference remaining"), 0u);
  EXPECT_EQ(log.count("5 Repository not found"), 1u);
  std::vector<std::int32_t> relayed;
  for (const auto& e : call.events())
    if (e.kind == kCallOutcomeEvent) relayed.push_back(e.payload_as<CallOutcome>()->code);
  EXPECT_EQ(relayed, std::vector<std::int32_t>{89});
}

TEST(CallFrame, ABodyThatKeepsTheRepositoryIsReported) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  vossel::testing::LogCapture log(base::kLogInfo);
  SharedRepository kept;
  auto outcome = call.run(run_repository_call("vossel::file::info", work, CallForm::Reading, "{}",
                                              [&](SharedRepository repo) -> asio::awaitable<CallOutcome> {
                                                kept = repo;
                                                co_return CallOutcome{};
                                              }));
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(log.count("Repository has strong reference remaining after completion"), 1u);
  EXPECT_EQ(log.count("5 "), 0u);
  kept.reset();
}

TEST(CallFrame, WritersOfOneRepositoryTakeTurnsWhateverItsSpellingAndReadersDoNotWait) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  fs::create_symlink(work, call.dir / "link");
  const fs::path relative = fs::relative(work);

  // Every spelling shares one token.
  auto token = call.run(acquire_repository_write_token(work));
  for (const fs::path& spelling : {fs::path(work.string() + "/"), fs::path(work.string() + "/./"), relative,
                                   call.dir / "link", call.dir / "x" / ".." / "w"})
    EXPECT_TRUE(repository_write_token_held(spelling)) << spelling;
  EXPECT_FALSE(repository_write_token_held(call.dir / "other"));

  asio::thread_pool pool(3);
  std::atomic<bool> wrote{false};
  auto writer = asio::co_spawn(
      pool,
      storage::carry_detail::run_with_context<CallOutcome>(
          call.call.context, run_repository_call("vossel::file::stage", call.dir / "link", CallForm::Writing, "{}",
                                                 [&](SharedRepository) -> asio::awaitable<CallOutcome> {
                                                   wrote = true;
                                                   co_return CallOutcome{};
                                                 })),
      asio::use_future);
  // A reader runs while the writer waits for the token.
  auto read = call.run(run_repository_call("vossel::branch::list", work, CallForm::Reading, "{}", succeed()));
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(wrote.load());
  token.reset();
  EXPECT_TRUE(writer.get().ok());
  EXPECT_TRUE(wrote.load());
  pool.join();
  (void)call.run(base::drain_background_tasks());
}

}  // namespace
}  // namespace vossel::repository
