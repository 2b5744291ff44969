// What stands behind a storage handle's number: the cache targets its open
// gives the immutable store, and the shutdown close, which closes every open
// handle at once rather than one after another.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "client_fixture.hpp"
#include "client_shutdown.hpp"
#include "storage_read.hpp"
#include "storage_registry.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/storage.hpp"
#include "forwarding_mutable_storage.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

struct StorageRecords : ClientFixture {
  std::uint64_t open_handle(const storage::VosselStorageOpenArgs& args, const VosselGlobals& globals = {}) {
    const Ran opened = run([&](VosselEventCallback cb) { return storage::open(globals, args, cb); });
    EXPECT_EQ(opened.status, 0) << opened.message();
    for (const auto& e : opened.events)
      if (auto handle = e.payload_as<storage::VosselStorageHandleEvent>()) return handle->handle_id;
    return 0;
  }
  void close_handle(std::uint64_t handle) {
    const Ran closed =
        run([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); });
    EXPECT_EQ(closed.status, 0) << closed.message();
  }
  // The immutable store's maintenance thresholds: {size in bytes, entries}.
  static std::pair<std::uint64_t, std::uint64_t> thresholds_of(std::uint64_t handle) {
    detail::StoreUse use = detail::acquire_store(handle);
    if (!use) return {~0ull, ~0ull};
    auto local = std::dynamic_pointer_cast<vossel::store::LocalImmutableStore>(use->stores.immutable);
    if (!local) return {~0ull, ~0ull};
    const auto& maintenance = *local->maintenance();
    return {maintenance.compaction.threshold.load(), maintenance.eviction.threshold.load()};
  }
};

TEST_F(StorageRecords, TheOpenGivesItsCacheTargetsToTheImmutableStore) {
  constexpr std::uint64_t kGiB = 1'073'741'824, kFloor = 1'048'576;
  struct Case {
    const char* name;
    std::uint64_t bytes, fragments;
    std::uint8_t no_targets;
    std::pair<std::uint64_t, std::uint64_t> thresholds;
  };
  const std::vector<Case> cases = {
      {"no targets", 0, 0, 0, {0, 0}},
      {"fragments only", 0, 5, 0, {kGiB, 5}},
      {"bytes only", 4096, 0, 0, {4096, kFloor}},
      {"both", 4096, 2'000'000, 0, {4096, 2'000'000}},
      {"the call asks for none", 4096, 5, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    VosselGlobals globals;
    globals.setting_12 = c.no_targets;
    const std::uint64_t handle =
        open_handle({.in_memory = 1, .cache_target_bytes = c.bytes, .cache_target_fragments = c.fragments}, globals);
    ASSERT_NE(handle, 0u) << c.name;
    EXPECT_EQ(thresholds_of(handle), c.thresholds) << c.name;
    close_handle(handle);
  }

  // On disk: the repository's store object is built by the open.
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  (void)base::main_runtime_handle().block_on(base::drain_background_tasks());
  const std::uint64_t on_disk =
      open_handle({.repository_path = work.string(), .cache_target_bytes = 8192, .cache_target_fragments = 3'000'000});
  ASSERT_NE(on_disk, 0u);
  EXPECT_EQ(thresholds_of(on_disk), (std::pair<std::uint64_t, std::uint64_t>{8192, 3'000'000}));
  close_handle(on_disk);
}

// Stores whose flushes fail on demand and count the attempts.
class FlushFailingImmutable : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  F<void> flush_store(std::uint8_t durable, std::uint8_t in_place) override {
    ++flushes;
    if (fail) co_return std::unexpected(::vossel::storage::StoreError::internal("No space left on device"));
    co_return co_await inner_->flush_store(durable, in_place);
  }
  std::atomic<bool> fail{false};
  std::atomic<int> flushes{0};
};

class FlushFailingMutable : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  mutable_store::MutableFuture<void> flush(bool durable, bool in_place) override {
    ++flushes;
    if (fail) co_return std::unexpected(::vossel::storage::StoreError::internal("No space left on device"));
    co_return co_await inner().flush(durable, in_place);
  }
  std::atomic<bool> fail{false};
  std::atomic<int> flushes{0};
};

// A failing store flush ends the flush call with its store's frame; after
// the immutable store fails the mutable one is left alone. Either way the
// call logs its end, as it logged its start.
TEST_F(StorageRecords, AFailedStoreFlushNamesItsStoreAndStillLogsTheEnd) {
  struct Case {
    const char* name;
    bool immutable_fails, mutable_fails;
    const char* frame;
    int mutable_flushes;
  };
  const Case cases[] = {
      {"immutable", true, false, "immutable store flush", 0},
      {"mutable", false, true, "mutable store flush", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t handle = open_handle({.in_memory = 1});
    ASSERT_NE(handle, 0u);
    std::shared_ptr<FlushFailingImmutable> immutable;
    std::shared_ptr<FlushFailingMutable> mutable_store;
    {
      detail::StoreUse use = detail::acquire_store(handle);
      ASSERT_TRUE(use);
      immutable = std::make_shared<FlushFailingImmutable>(use->stores.immutable);
      mutable_store = std::make_shared<FlushFailingMutable>(use->stores.mutable_store);
      use->stores.immutable = immutable;
      use->stores.mutable_store = mutable_store;
    }
    immutable->fail = c.immutable_fails;
    mutable_store->fail = c.mutable_fails;
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
    const Ran flushed =
        run([&](VosselEventCallback cb) { return storage::flush({}, {storage::VosselStore{handle}}, cb); });
    EXPECT_EQ(flushed.status, -1);
    EXPECT_EQ(flushed.message(), std::string(c.frame) + ": No space left on device");
    EXPECT_TRUE(std::ranges::any_of(flushed.completion().trace,
                                    [&](const auto& frame) { return frame.message == c.frame; }));
    EXPECT_EQ(immutable->flushes.load(), 1);
    EXPECT_EQ(mutable_store->flushes.load(), c.mutable_flushes);
    std::size_t finished = 0;
    for (const auto& line : logs.lines())
      if (line.message.starts_with("Finished command: vossel::storage::flush::flush (")) ++finished;
    EXPECT_EQ(finished, 1u);
    immutable->fail = false;
    mutable_store->fail = false;
    close_handle(handle);
  }
}

// An immutable store that counts who joins its held lock (the keep-alive
// of a close that retains the stores does).
class JoinCountingImmutable : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  std::optional<store_lock::StoreLockGuard> join_held_lock() override {
    ++joins;
    return inner_->join_held_lock();
  }
  std::atomic<int> joins{0};
};

// A close that retains an on-disk handle's stores hands them over only once
// no operation holds the handle, so the retention's seconds are not spent
// waiting for the handle's last operation.
TEST_F(StorageRecords, ACloseRetainsTheStoresOnlyOnceTheHandleIsQuiet) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  (void)base::main_runtime_handle().block_on(base::drain_background_tasks());
  const std::uint64_t handle = open_handle({.repository_path = work.string()});
  ASSERT_NE(handle, 0u);
  detail::StoreUse busy = detail::acquire_store(handle);
  ASSERT_TRUE(busy);
  const std::shared_ptr<detail::OpenStore> record = busy.shared();
  auto immutable = std::make_shared<JoinCountingImmutable>(record->stores.immutable);
  record->stores.immutable = immutable;

  VosselGlobals retain;
  retain.setting_18 = 1;
  retain.setting_19 = 1;
  EventLog log;
  VosselCall closing = storage::close(retain, {storage::VosselStore{handle}}, log.callback());
  {
    std::unique_lock guard(record->lock);
    ASSERT_TRUE(record->quiet.wait_for(guard, std::chrono::seconds(60), [&] { return record->closing; }));
  }
  EXPECT_EQ(immutable->joins.load(), 0) << "the stores were retained while the handle was in use";
  busy.release();
  ASSERT_TRUE(closing.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(closing.wait(), 0);
  EXPECT_EQ(immutable->joins.load(), 1);
}

// An item's read: its option byte reaches the read unchanged, and a
// remote-only read without a session still consults the local store.
TEST_F(StorageRecords, AnItemsReadCarriesItsOptionByte) {
  detail::OpenStore store;
  for (const std::uint8_t option : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xa5}}) {
    storage::VosselStorageGetFileItem item;
    item.option = option;
    const read::ReadContext context =
        detail::item_read_context(store, item, detail::ReadMode{false, true}, nullptr);
    EXPECT_EQ(context.option_flags[0], option);
    EXPECT_TRUE(context.settings.use_local) << int(option);
  }
}

// Two handles still in use when the engine shuts down: both are marked
// closing while both are busy, so neither waits behind the other.
TEST_F(StorageRecords, TheShutdownClosesEveryOpenHandleAtOnce) {
  const std::uint64_t first = open_handle({.in_memory = 1});
  const std::uint64_t second = open_handle({.in_memory = 1});
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  std::vector<detail::StoreUse> busy;
  busy.push_back(detail::acquire_store(first));
  busy.push_back(detail::acquire_store(second));
  std::vector<std::shared_ptr<detail::OpenStore>> records{busy[0].shared(), busy[1].shared()};

  std::future<void> closing = asio::co_spawn(asio::any_io_executor(base::main_runtime_handle().executor()),
                                             detail::close_all_stores(), asio::use_future);
  for (const auto& record : records) {
    std::unique_lock guard(record->lock);
    EXPECT_TRUE(record->quiet.wait_for(guard, std::chrono::seconds(60), [&] { return record->closing; }))
        << "a busy handle was not marked closing while another one was busy";
  }
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the shutdown close ended while its handles were in use";
  busy.clear();
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(storage::open_storage_handle_count(), 0u);
}

// Closes waiting for busy handles outnumber the engine's few blocking
// threads: they wait without holding one, so blocking work (a sign-in, a
// clone) still runs meanwhile, and each close ends once its handle is free.
TEST_F(StorageRecords, ClosesWaitingForBusyHandlesLeaveTheBlockingThreadsFree) {
  constexpr int kHandles = 16;
  std::vector<detail::StoreUse> busy;
  std::vector<std::shared_ptr<detail::OpenStore>> records;
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < kHandles; ++i) {
    handles.push_back(open_handle({.in_memory = 1}));
    ASSERT_NE(handles.back(), 0u);
    busy.push_back(detail::acquire_store(handles.back()));
    ASSERT_TRUE(busy.back());
    records.push_back(busy.back().shared());
  }
  std::vector<EventLog> logs(kHandles);
  std::vector<VosselCall> closes;
  for (int i = 0; i < kHandles; ++i)
    closes.push_back(storage::close({}, {storage::VosselStore{handles[i]}}, logs[i].callback()));
  for (const auto& record : records) {
    std::unique_lock guard(record->lock);
    ASSERT_TRUE(record->quiet.wait_for(guard, std::chrono::seconds(60), [&] { return record->closing; }));
  }

  std::future<bool> blocking = asio::co_spawn(
      asio::any_io_executor(base::main_runtime_handle().executor()),
      []() -> asio::awaitable<bool> {
        std::move_only_function<bool()> work = [] { return true; };
        auto ran = co_await base::main_runtime_handle().spawn_blocking<bool>(std::move(work));
        co_return ran.value_or(false);
      }(),
      asio::use_future);
  const bool ran_in_time = blocking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ran_in_time) << "blocking work waited behind the closes";
  for (const VosselCall& close : closes) EXPECT_FALSE(close.wait_for(std::chrono::seconds(0)));

  busy.clear();
  for (VosselCall& close : closes) {
    ASSERT_TRUE(close.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(close.wait(), 0);
  }
  if (!ran_in_time) {
    EXPECT_TRUE(blocking.get());
  }
}

}  // namespace
}  // namespace vossel::client::test
