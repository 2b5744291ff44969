#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "repository_fixture.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/testing/forwarding_storage.hpp"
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

// An immutable store whose flush fails as a full or read-only disk would.
class FrameFlushFailingStore : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  F<void> flush_store(std::uint8_t, std::uint8_t) override {
    ++flushes;
    co_return std::unexpected(storage::StoreError::internal("No space left on device"));
  }
  std::atomic<int> flushes{0};
};

TEST(CallFrame, AFlushThatFailsFailsAWritingCallButNotAReadingOne) {
  struct Case {
    CallForm form;
    bool body_fails;
    bool call_fails;
    std::string message;
  };
  const Case cases[] = {
      {CallForm::Writing, false, true, "Failed to flush the repository's stores: No space left on device"},
      {CallForm::Writing, true, true, "the body's own failure"},
      {CallForm::Reading, false, false, ""},
  };
  for (const auto& c : cases) {
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::LogCapture log(base::kLogError);
    std::shared_ptr<FrameFlushFailingStore> failing;
    auto outcome = call.run(run_repository_call(
        "vossel::file::stage", work, c.form, "{}", [&](SharedRepository repo) -> asio::awaitable<CallOutcome> {
          failing = std::make_shared<FrameFlushFailingStore>(repo->record->stores.immutable);
          repo->record->stores.immutable = failing;
          if (c.body_fails) co_return outcome_of_error(RepositoryError::internal("the body's own failure"));
          co_return CallOutcome{};
        }));
    (void)call.run(base::drain_background_tasks());
    const bool writing = c.form == CallForm::Writing;
    EXPECT_EQ(!outcome.ok(), c.call_fails) << writing << c.body_fails;
    if (c.call_fails) {
      EXPECT_EQ(outcome.message.value_or(""), c.message);
      std::vector<std::int32_t> relayed;
      for (const auto& e : call.events())
        if (e.kind == kCallOutcomeEvent) relayed.push_back(e.payload_as<CallOutcome>()->code);
      // The creation's outcome first, then this call's.
      EXPECT_EQ(relayed, (std::vector<std::int32_t>{0, outcome.code}));
    }
    EXPECT_EQ(failing->flushes.load(), 1) << writing << c.body_fails;
    // The failure that does not become the result is still logged.
    if (!writing || c.body_fails) EXPECT_EQ(log.count("No space left on device"), 1u) << writing << c.body_fails;
  }
}

TEST(CallFrame, TheRetentionDelayIsTheContextsWhenItAsksForOne) {
  struct Case {
    bool asked;
    std::uint64_t seconds;
    std::optional<std::chrono::seconds> delay;
  };
  const Case cases[] = {{false, 0, std::nullopt}, {false, 7, std::nullopt}, {true, 0, std::chrono::seconds(10)},
                        {true, 3, std::chrono::seconds(3)}};
  for (const auto& c : cases) {
    RepositoryCall call;
    call.call.context->store_retention = c.asked;
    call.call.context->store_retention_seconds = c.seconds;
    auto delay = call.run([]() -> asio::awaitable<std::optional<std::chrono::seconds>> {
      co_return store_retention_delay();
    }());
    EXPECT_EQ(delay, c.delay) << c.asked << " " << c.seconds;
  }
}

// The stores a call used, seen from outside once it has returned.
struct SeenStores {
  std::weak_ptr<store::ImmutableStorage> immutable;
  std::weak_ptr<mutable_store::MutableStorage> mutable_store;
};

CallOutcome call_that_sees_stores(RepositoryCall& call, const fs::path& work, SeenStores& seen) {
  return call.run(run_repository_call("vossel::file::stage", work, CallForm::Writing, "{}",
                                      [&](SharedRepository repo) -> asio::awaitable<CallOutcome> {
                                        seen.immutable = repo->record->stores.immutable;
                                        seen.mutable_store = repo->record->stores.mutable_store;
                                        co_return CallOutcome{};
                                      }));
}

TEST(CallFrame, StoresAskedToBeRetainedOutliveTheCallWithTheirLocksHeldAndServeTheNextCall) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  call.call.context->store_retention = true;
  call.call.context->store_retention_seconds = 30;
  SeenStores first;
  ASSERT_TRUE(call_that_sees_stores(call, work, first).ok());
  (void)call.run(base::drain_background_tasks());  // the flush, not the keep-alive
  auto immutable = first.immutable.lock();
  auto mutable_store = first.mutable_store.lock();
  ASSERT_TRUE(immutable && mutable_store);
  // The keep-alive holds the locks this process took for the call.
  EXPECT_TRUE(immutable->join_held_lock().has_value());
  EXPECT_TRUE(mutable_store->join_held_lock().has_value());
  SeenStores second;
  ASSERT_TRUE(call_that_sees_stores(call, work, second).ok());
  EXPECT_EQ(second.immutable.lock(), immutable);
  EXPECT_EQ(second.mutable_store.lock(), mutable_store);
  (void)call.run(base::drain_background_tasks());
}

TEST(CallFrame, WithoutRetentionTheStoresCloseWithTheCall) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  SeenStores seen;
  ASSERT_TRUE(call_that_sees_stores(call, work, seen).ok());
  (void)call.run(base::drain_background_tasks());
  EXPECT_TRUE(seen.immutable.expired());
  EXPECT_TRUE(seen.mutable_store.expired());
}

}  // namespace
}  // namespace vossel::repository
