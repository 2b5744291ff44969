/*
 * Builds small stores in temporary folders, runs the whole-store load on them and checks two
 * things: the mark on the store and the state of single buckets in memory. write_current_store
 * puts groups 0x10 and 0x20 on disk, open_loaded_store_at opens them, and bucket_loaded and
 * entries_in look into the slots afterwards. The cases go from a plain and a repeated pass to a
 * failing group, a change by another process, two passes at once and a cancelled pass. The mark is
 * expected only after a pass that succeeded as a whole.
 */
#include "vossel/store/whole_store_load.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "legacy_store_support.hpp"
#include "store_test_support.hpp"
#include "vossel/store/open_store.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// Frames without a context are skipped, so positions in the result do not match positions in the
// trace.
std::vector<std::string> load_contexts(const storage::StoreError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.push_back(*frame.context);
  return out;
}

// False covers both a slot that does not exist and one that exists but is not loaded.
bool bucket_loaded(const LocalStoreRef& store, std::uint8_t g, std::uint32_t b) {
  auto* slot = test::loaded_index_group(*store, g).existing_slot(b);
  return slot != nullptr && slot->bucket.loaded;
}

// Zero stands for a missing slot as well as for an empty table; bucket_loaded tells them apart.
std::uint64_t entries_in(const LocalStoreRef& store, std::uint8_t g, std::uint32_t b) {
  auto* slot = test::loaded_index_group(*store, g).existing_slot(b);
  return slot == nullptr ? 0 : slot->bucket.table.items.length();
}

// A failed open is recorded without ending the test and gives a default OpenedStore, so callers
// assert on `store` before using it.
OpenedStore open_loaded_store_at(const fs::path& root) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{root, kDefaultTuning, {}}));
  if (!opened) ADD_FAILURE() << opened.error().display();
  return opened ? std::move(*opened) : OpenedStore{};
}

// Two groups with a marker of one bucket each and a current bucket file.
void write_current_store(const fs::path& store_dir) {
  for (std::uint8_t g : {0x10, 0x20}) {
    auto e = test::legacy_entry(g, 0, g, 0, 0, 4);
    // Format 5 is the one the load accepts; cases that need a refused file write 6.
    test::write_bucket_file(store_dir, g, 0, test::bucket_file(5, {e}));
    std::string level;
    for (std::uint32_t w : {0x4F4E564Cu, 1u, 1u, 0u}) test::put_u32(level, w);
    testing::write_file(index::group_directory(store_dir, g) / "level", level);
  }
}

// The mark says that a pass succeeded, not that it found something to load.
TEST(WholeStoreLoadTest, MemoryOnlyStoreLoadsNothingAndIsMarked) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{std::nullopt, kDefaultTuning, {}}));
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(whole_store_loaded(opened->store));
  ASSERT_TRUE(run_await(load_whole_store(opened->store)).has_value());
  EXPECT_TRUE(whole_store_loaded(opened->store));
}

TEST(WholeStoreLoadTest, LoadsEveryBucketAndEveryPackstoreOnce) {
  testing::TempDir dir;
  // The store's files live in "immutable" below the folder that is passed to the open call.
  const fs::path store_dir = dir.path() / "immutable";
  write_current_store(store_dir);
  auto opened = open_loaded_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  opened.claim.reset();
  EXPECT_FALSE(bucket_loaded(opened.store, 0x10, 0));
  ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
  EXPECT_TRUE(whole_store_loaded(opened.store));
  for (std::uint8_t g : {0x10, 0x20}) {
    EXPECT_TRUE(bucket_loaded(opened.store, g, 0));
    EXPECT_EQ(entries_in(opened.store, g, 0), 1u);
  }
  // write_current_store makes no "pack" folder, so finding one shows that the store's own code
  // created it.
  EXPECT_TRUE(fs::is_directory(index::group_directory(store_dir, 0x10) / "pack"));

  // A marked store returns at once: a pass that ran would meet the bucket
  // made unloaded here and fail on its newer-format file.
  test::loaded_index_group(*opened.store, 0x10).slot(0).bucket.loaded = false;
  test::write_bucket_file(store_dir, 0x10, 0, test::bucket_file(6, {}));
  ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
  EXPECT_FALSE(bucket_loaded(opened.store, 0x10, 0));
}

// The broken group 0x15 lies between 0x10 and 0x20, so a pass going upwards that stopped at the
// first failure would leave 0x20 unloaded.
TEST(WholeStoreLoadTest, FailuresAreReportedAfterEveryOtherGroupLoaded) {
  struct Case {
    const char* name;
    std::uint8_t broken_group;
    bool packstore_broken;  // else the bucket file is of a newer format
  };
  const Case cases[] = {{"packstore", 0x15, true}, {"newer bucket", 0x15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path store_dir = dir.path() / "immutable";
    write_current_store(store_dir);
    const fs::path group_dir = index::group_directory(store_dir, c.broken_group);
    fs::create_directories(group_dir);
    std::string level;
    for (std::uint32_t w : {0x4F4E564Cu, 1u, 1u, 0u}) test::put_u32(level, w);
    testing::write_file(group_dir / "level", level);
    if (c.packstore_broken)
      testing::write_file(group_dir / "pack", "a file where the packstore folder belongs");
    else
      test::write_bucket_file(store_dir, c.broken_group, 0, test::bucket_file(6, {}));

    auto opened = open_loaded_store_at(dir.path());
    ASSERT_TRUE(opened.store);
    auto loaded = run_await(load_whole_store(opened.store));
    ASSERT_FALSE(loaded.has_value());
    const auto frames = load_contexts(loaded.error());
    // Both causes must surface under the same frame, wherever it stands in the trace.
    const bool has_deserialize =
        std::find(frames.begin(), frames.end(), "Failed to deserialize storage bucket") != frames.end();
    EXPECT_TRUE(has_deserialize) << loaded.error().display();
    EXPECT_FALSE(whole_store_loaded(opened.store));
    EXPECT_TRUE(bucket_loaded(opened.store, 0x10, 0));
    EXPECT_TRUE(bucket_loaded(opened.store, 0x20, 0));
    EXPECT_FALSE(bucket_loaded(opened.store, c.broken_group, 0));

    // Once the cause is gone, the next pass loads what is still missing.
    fs::remove_all(c.packstore_broken ? group_dir / "pack" : index::bucket_path(store_dir, c.broken_group, 0));
    // Neither case has a bucket file left by now, so bucket 0 of the broken group counts as loaded
    // without one.
    ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
    EXPECT_TRUE(whole_store_loaded(opened.store));
    EXPECT_TRUE(bucket_loaded(opened.store, c.broken_group, 0));
  }
}

TEST(WholeStoreLoadTest, ReloadAfterAnotherProcessChangedTheStoreLoadsAgain) {
  testing::TempDir dir;
  write_current_store(dir.path() / "immutable");
  auto opened = open_loaded_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  // The child process below claims the store for writing, which a claim still held here could
  // block.
  opened.claim.reset();
  ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
  ASSERT_TRUE(whole_store_loaded(opened.store));

  test::Child writer("delete-info", dir.path());  // claims the store for writing
  ASSERT_EQ(writer.wait(), 0);
  // Taking the claim again is where the other process's write takes effect here: the mark is gone
  // and the buckets loaded earlier are unloaded.
  auto claimed = run_await(acquire_store_claim(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  EXPECT_FALSE(whole_store_loaded(opened.store));
  EXPECT_FALSE(bucket_loaded(opened.store, 0x10, 0));
  ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
  EXPECT_TRUE(whole_store_loaded(opened.store));
  EXPECT_EQ(entries_in(opened.store, 0x10, 0), 1u);
}

TEST(WholeStoreLoadTest, ConcurrentPassesRunOneAfterAnother) {
  testing::TempDir dir;
  write_current_store(dir.path() / "immutable");
  auto opened = open_loaded_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  asio::io_context ctx;
  int succeeded = 0;
  // co_spawn only queues the two passes; they start in run() and interleave on this one thread, so
  // the counter needs no lock.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(ctx, load_whole_store(opened.store), [&](std::exception_ptr e, auto result) {
      if (!e && result) ++succeeded;
    });
  ctx.run();
  EXPECT_EQ(succeeded, 2);
  EXPECT_TRUE(whole_store_loaded(opened.store));
  // One entry, not two: the second pass did not add the bucket's entries again.
  EXPECT_EQ(entries_in(opened.store, 0x20, 0), 1u);
}

// A pass cancelled while its bucket loads still run has not loaded the store:
// it fails, and the store stays unmarked until a pass loads everything.
TEST(WholeStoreLoadTest, CancelledPassFailsAndLeavesTheStoreUnmarked) {
  testing::TempDir dir;
  write_current_store(dir.path() / "immutable");
  auto opened = open_loaded_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  auto held = test::loaded_index_group(*opened.store, 0x10).slot(0).file_mutex.try_lock();
  ASSERT_TRUE(held.has_value());  // the load of bucket 0 of group 0x10 waits for it
  // Polled while the pass runs, when the group or its slot may not exist yet, so both pointers are
  // checked.
  const auto loaded_now = [&](std::uint8_t g) {
    auto* group = opened.store->group_if_loaded(g);
    auto* slot = group == nullptr ? nullptr : group->existing_slot(0);
    return slot != nullptr && slot->bucket.loaded;
  };

  asio::io_context ctx;
  asio::cancellation_signal signal;
  auto values_only = [](LocalStoreRef s) -> asio::awaitable<std::expected<void, storage::StoreError>> {
    // By default a cancelled coroutine throws at its next co_await; turned off, the pass's own
    // error arrives as a value and done.get() does not rethrow.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await load_whole_store(std::move(s));
  };
  auto done = asio::co_spawn(ctx, values_only(opened.store),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The last group's load task starts only once the pass waits for its tasks.
  ASSERT_TRUE(testing::poll_until(ctx, [&] { return loaded_now(0xff); }));
  // Bucket 0 of group 0x10 is still locked, so the pass cannot have completed before the signal.
  signal.emit(asio::cancellation_type::terminal);
  // This thread also drives ctx, so blocking in get() before the future is ready would hang; the
  // zero wait only asks.
  ASSERT_TRUE(testing::poll_until(
      ctx, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(done.get().has_value());
  EXPECT_FALSE(whole_store_loaded(opened.store));

  // The cancelled pass has ended, but the load waiting for this lock has not: once released, it
  // finishes on ctx and the bucket is loaded, still without a mark.
  held.reset();
  ASSERT_TRUE(testing::poll_until(ctx, [&] { return loaded_now(0x10); }));
  ASSERT_TRUE(run_await(load_whole_store(opened.store)).has_value());
  EXPECT_TRUE(whole_store_loaded(opened.store));
}

}  // namespace
}  // namespace vossel::store
