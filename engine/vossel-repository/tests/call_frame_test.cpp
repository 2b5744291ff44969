/*
 * Tests run_repository_call, which opens a repository, runs a body on its handle and then settles
 * what is left: changed record buckets go to disk, the stores are flushed, and the outcome is
 * relayed as an event and logged. The form matters at both ends: a writing call waits for the
 * repository's write token and fails when the flush fails, a reading one does neither. Bodies are
 * small coroutines that touch the handle or keep a pointer for later checks. Dry run and store
 * retention are set on the call's context. Some work outlasts a call, so several tests drain the
 * background tasks before they look.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "repository_fixture.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

CallBody succeed() {
  return [](SharedRepository) -> asio::awaitable<CallOutcome> { co_return CallOutcome{}; };
}

// A repository whose modified-time records reach the disk (a new one keeps
// them in memory), and its records folder.
fs::path stored_records_of(RepositoryCall& call, const fs::path& work) {
  // EXPECT and not ASSERT, because the fatal macros return without a value and this function
  // returns a path.
  EXPECT_TRUE(call.create(work).ok());
  const fs::path records = work / ".vossel" / "records";
  // This empty marker makes an open keep the records in memory; with it gone, the calls that
  // follow write them out.
  fs::remove(records / "no-store");
  return records;
}

// The first byte picks the bucket, and the bucket's file bears that byte in two hex digits:
// key_in(0x12) belongs to the file "12".
state::RecordCacheKey key_in(std::uint8_t bucket) {
  state::RecordCacheKey key{};
  key[0] = bucket;
  key[1] = 7;
  return key;
}

// Looks a key of `bucket` up and, when `record` is set, records a time for it
// as a scan does for a file it found unchanged.
CallBody touch_bucket(std::uint8_t bucket, bool record) {
  return [bucket, record](SharedRepository repo) -> asio::awaitable<CallOutcome> {
    if (!repo->modified_time_table) {
      // Recorded here because the outcome stays a success, and a test that looks at the outcome
      // alone would otherwise pass without records.
      ADD_FAILURE() << "no modified-time records";
      co_return CallOutcome{};
    }
    auto looked = repo->modified_time_table->get_modified_time(key_in(bucket));
    // The generation comes from the lookup just made, so the lookup has to run first.
    if (record) repo->modified_time_table->record_modified_time_if_absent(key_in(bucket), 1234, looked.generation);
    co_return CallOutcome{};
  };
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CallFrame, TheEndOfACallWritesTheRecordBucketsItChangedOrFoundUnreadable) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  const fs::path records = stored_records_of(call, work);
  // These bytes are no valid record file. Looking up a key of bucket 0xab reads them, and the end
  // of the call replaces them with an empty file of records, even though the body recorded
  // nothing.
  vossel::testing::write_file(records / "ab", "not records");
  auto looked = call.run(run_repository_call("vossel::status", work, CallForm::Reading, "{}", touch_bucket(0xab, false)));
  ASSERT_TRUE(looked.ok());
  // The length is given because the text holds NUL bytes, at the first of which a plain literal
  // would end.
  EXPECT_EQ(vossel::testing::read_file(records / "ab"), std::string("VOMT\x01\0\0\0", 8));
  auto recorded = call.run(run_repository_call("vossel::status", work, CallForm::Reading, "{}", touch_bucket(0x12, true)));
  ASSERT_TRUE(recorded.ok());
  const std::string bytes = vossel::testing::read_file(records / "12");
  // A header of 8 bytes, then one record of 24: the key's 16 bytes and the time in 8.
  ASSERT_EQ(bytes.size(), 8u + 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("VOMT\x01\0\0\0", 8));
  EXPECT_EQ(bytes.substr(8, 16), std::string(reinterpret_cast<const char*>(key_in(0x12).data()), 16));
  // 1234 is 0x04D2, stored lowest byte first as d2 04 and six zero bytes.
  EXPECT_EQ(bytes.substr(24), std::string("\xd2\x04\0\0\0\0\0\0", 8));
}

TEST(CallFrame, ACallThatChangedNoRecordOrIsADryRunWritesNoRecordFile) {
  struct Row {
    const char* name;
    bool dry_run;
    bool record;
  };
  for (const Row row : {Row{"lookup only", false, false}, Row{"dry run", true, true}}) {
    SCOPED_TRACE(row.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    const fs::path records = stored_records_of(call, work);
    const auto before = names_in(records);
    // Set after the repository has been made, since a dry run of the creation would leave nothing
    // to open here.
    call.call.context->dry_run = row.dry_run;
    auto outcome = call.run(run_repository_call("vossel::status", work, CallForm::Reading, "{}", touch_bucket(0x34, row.record)));
    call.call.context->dry_run = false;
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(names_in(records), before);
  }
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
  // The copy in kept outlives the body. The call still succeeds; the reference shows up in the log
  // alone.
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
  // No folder "x" is ever made, so its spelling matches only when ".." is taken out of the path
  // without needing "x" on disk.
  for (const fs::path& spelling : {fs::path(work.string() + "/"), fs::path(work.string() + "/./"), relative,
                                   call.dir / "link", call.dir / "x" / ".." / "w"})
    EXPECT_TRUE(repository_write_token_held(spelling)) << spelling;
  EXPECT_FALSE(repository_write_token_held(call.dir / "other"));

  // The writer runs on threads of its own, where it can wait for the token while the test goes on
  // to the reader.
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
  // The token is still held here, so the writer must be unfinished after 50 ms and its body must
  // not have begun.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(wrote.load());
  // Giving the token back has to come before get(), which waits for the writer and would otherwise
  // never return.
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
  // Counts before it fails, so a test can tell a flush that failed from one that was never tried.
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
  // A writing call reports the flush failure unless its body failed first; then the body's message
  // wins. A reading call stays a success.
  const Case cases[] = {
      {CallForm::Writing, false, true, "Failed to flush stores to disk: No space left on device"},
      {CallForm::Writing, true, true, "the body's own failure"},
      {CallForm::Reading, false, false, ""},
  };
  for (const auto& c : cases) {
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::LogCapture log(base::kLogError);
    // Made inside the body, where the opened stores can be reached, but held out here so that the
    // count can be read once the call is over.
    std::shared_ptr<FrameFlushFailingStore> failing;
    auto outcome = call.run(run_repository_call(
        "vossel::file::stage", work, c.form, "{}", [&](SharedRepository repo) -> asio::awaitable<CallOutcome> {
          failing = std::make_shared<FrameFlushFailingStore>(repo->record->stores.immutable);
          // The swap comes before the body's own failure, so the flush at the end meets the
          // failing store in all three rows.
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
    if (!writing || c.body_fails) {
      EXPECT_EQ(log.count("No space left on device"), 1u) << writing << c.body_fails;
    }
  }
}

TEST(CallFrame, TheRetentionDelayIsTheContextsWhenItAsksForOne) {
  struct Case {
    bool asked;
    std::uint64_t seconds;
    std::optional<std::chrono::seconds> delay;
  };
  // Seconds count for nothing until retention is asked for: false with 7 gives no delay, true with
  // 0 gives 10 s and true with 3 gives 3 s.
  const Case cases[] = {{false, 0, std::nullopt}, {false, 7, std::nullopt}, {true, 0, std::chrono::seconds(10)},
                        {true, 3, std::chrono::seconds(3)}};
  for (const auto& c : cases) {
    RepositoryCall call;
    call.call.context->store_retention = c.asked;
    call.call.context->store_retention_seconds = c.seconds;
    // store_retention_delay takes no argument and reads the running call's context, so it has to
    // be called from inside a task of the call.
    auto delay = call.run([]() -> asio::awaitable<std::optional<std::chrono::seconds>> {
      co_return store_retention_delay();
    }());
    EXPECT_EQ(delay, c.delay) << c.asked << " " << c.seconds;
  }
}

// The stores a call used, seen from outside once it has returned.
struct SeenStores {
  // Weak pointers, because strong ones would themselves keep the stores open and hide whether the
  // call let go of them.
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
  // Set after the creation, so that the creation's own stores are not kept; the 30 s are far
  // longer than the test should take.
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
  // The store's maintenance loops hold it for their first read after opening
  // (detached, so not drained); they let go at once, the keep-alive only
  // after its 10 s. A deadline well below that tells the two apart.
  EXPECT_TRUE(vossel::testing::poll_until(
      [&] { return seen.immutable.expired() && seen.mutable_store.expired(); }, std::chrono::seconds(3)));
  // Asked one by one, so that a timeout names the store that is still held.
  EXPECT_TRUE(seen.immutable.expired());
  EXPECT_TRUE(seen.mutable_store.expired());
}

}  // namespace
}  // namespace vossel::repository
