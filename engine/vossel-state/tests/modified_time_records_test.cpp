/*
 * Checks the records of files' modified times, from the queue that gathers them to the places that
 * keep them. A flush of a RecordsStore takes its writes, clears and cache updates to the mutable
 * store, the records cache and, if one is set, the table of bucket files; a load asks these in
 * turn. Coroutines run inside a call context whose records_off flag lets reads through but stops
 * recording. The later tests cover stores that fail, the cache's own hash table and the comparison
 * of a working file with a node.
 */
#include "vossel/state/modified_time_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "call_context.hpp"
#include "forwarding_mutable_storage.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

// Starts with a store in memory, an empty cache and no table. Tests that want bucket files set
// repository.table themselves, and replacing the cache is how they play a later call.
struct Repo {
  vossel::testing::TempDir dir;
  ModifiedTimeRepository repository;
  test::CallContext call;

  Repo() {
    mutable_store::MutableStoreOptions options;  // in memory
    auto opened = vossel::testing::run_await(mutable_store::open_local_mutable_store(options));
    EXPECT_TRUE(opened.has_value());
    repository.store = opened->store;
    repository.partition = Partition{7, 7};
    repository.cache = std::make_shared<RecordsCache>();
    // A flush needs this folder for its probe file. If it is not there the clock cannot be read
    // and no time is recorded, as a test below shows.
    std::filesystem::create_directories(dir / ".vossel");
    repository.engine_dir = dir / ".vossel";
  }

  // The coroutine lambda captures nothing and takes what it uses as parameters, so it does not
  // depend on how long the closure lives. The helpers below do the same.
  void flush(RecordsStore& pending) {
    call.run([](const ModifiedTimeRepository& r, RecordsStore& p) -> asio::awaitable<void> {
      co_await store_modified_time_records(r, p);
    }(repository, pending));
  }
  // Asks the mutable store directly, past the cache and the table, and so shows what was really
  // written.
  std::optional<std::uint64_t> stored(const char* path) {
    return call.run([](const ModifiedTimeRepository& r, PathValue p) -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return co_await read_modified_time_record(*r.store, r.partition, p);
    }(repository, path::vossel_path_value_from_str(path)));
  }
  // Reads the way callers do, through the cache and the table, and may copy what it finds into
  // them.
  std::optional<std::uint64_t> loaded(const char* path) {
    return call.run([](const ModifiedTimeRepository& r, PathValue p) -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return co_await load_modified_time_record(r, p);
    }(repository, path::vossel_path_value_from_str(path)));
  }
  // Each time is queued twice, because the store and the cache have separate queues and different
  // keys: the store's key covers the partition as well as the path, the cache's only the path.
  void queue(RecordsStore& pending, const char* path, std::uint64_t time) {
    const auto value = path::vossel_path_value_from_str(path);  // the key views into it
    const auto key = path::path_entry_as_str(value);
    pending.push_store_write(modified_time_store_key(repository.partition, key), time);
    pending.push_cache_update(modified_time_cache_key(key), time);
  }
};

// Negative nanoseconds ask for the current time, whatever the seconds say. The next test shows
// this with 99 seconds.
std::uint64_t now_ms() { return system_time_to_unix_millis(0, -1); }

TEST(ModifiedTimeRecords, TimesAndKeys) {
  // 1 s gives 1000 ms and 500,000,000 ns give 500 ms more.
  EXPECT_EQ(system_time_to_unix_millis(1, 500'000'000), 1500u);
  // A time before the epoch becomes 0, as the unsigned result has no room for it.
  EXPECT_EQ(system_time_to_unix_millis(-3, 0), 0u);
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto now = system_time_to_unix_millis(99, -1);
  EXPECT_GE(now, before);

  const Partition one{1};
  const Partition two{2};
  // The partition is part of the key, so the same path in two partitions has two records.
  EXPECT_NE(modified_time_store_key(one, "a/b"), modified_time_store_key(two, "a/b"));
  EXPECT_NE(modified_time_store_key(one, "a/b"), modified_time_store_key(one, "a/c"));
  const auto full = modified_time_record_key({}, "a/b");
  const auto cache = modified_time_cache_key("a/b");
  // The cache key is the leading part of the full record key, so one can be had from the other by
  // cutting it.
  EXPECT_TRUE(std::equal(cache.begin(), cache.end(), full.begin()));
}

TEST(ModifiedTimeRecords, FlushWritesCachesAndRemovesTheProbe) {
  Repo r;
  // Even a flush with nothing to write must leave no probe file behind.
  RecordsStore empty;
  r.flush(empty);
  EXPECT_FALSE(std::filesystem::exists(r.dir / ".vossel/mtime-probe"));

  RecordsStore pending;
  r.queue(pending, "Docs/A.txt", 1'000);
  // Nothing was stored under this key. Clearing it must not disturb the write queued beside it.
  pending.push_store_clear(modified_time_store_key(r.repository.partition, "gone"));
  r.flush(pending);
  EXPECT_EQ(r.stored("Docs/A.txt"), 1'000u);
  EXPECT_EQ(r.stored("docs/a.txt"), 1'000u);  // keys are over the case-folded key text
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("docs/a.txt")), 1'000u);
  EXPECT_FALSE(std::filesystem::exists(r.dir / ".vossel/mtime-probe"));

  // Clearing a record leaves an all-zero value: no record.
  RecordsStore clear;
  // The key function takes text that is already folded, hence the lower case. The lookup by
  // "Docs/A.txt" folds its path and so arrives at the same key.
  clear.push_store_clear(modified_time_store_key(r.repository.partition, "docs/a.txt"));
  r.flush(clear);
  EXPECT_EQ(r.stored("Docs/A.txt"), std::nullopt);
}

TEST(ModifiedTimeRecords, ATimeTheClockHasNotPassedIsNeverRecorded) {
  Repo r;
  RecordsStore pending;
  // An hour ahead, so no short wait in the flush could let the clock catch up.
  const std::uint64_t future = now_ms() + 3'600'000;
  // Both times go in one batch to show that the late one is dropped by itself while its neighbour
  // is still written.
  r.queue(pending, "old.txt", 1'000);
  r.queue(pending, "fresh.txt", future);
  r.flush(pending);
  EXPECT_EQ(r.stored("old.txt"), 1'000u);
  EXPECT_EQ(r.stored("fresh.txt"), std::nullopt);
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("fresh.txt")), std::nullopt);

  // Without a readable clock nothing recent can be trusted either.
  Repo broken;
  // The probe file cannot be made in a folder that does not exist, so even a time of 1,000 ms
  // after the epoch is turned away.
  broken.repository.engine_dir = broken.dir / "missing";
  RecordsStore p2;
  broken.queue(p2, "old.txt", 1'000);
  broken.flush(p2);
  EXPECT_EQ(broken.stored("old.txt"), std::nullopt);
}

TEST(ModifiedTimeRecords, RecordsOffWritesAndCachesNothing) {
  Repo r;
  RecordsStore seed;
  r.queue(seed, "a", 500);
  seed.set_clock_wait(false);
  r.flush(seed);
  // A fresh cache, so the loads below have to get the time from the store.
  r.repository.cache = std::make_shared<RecordsCache>();

  // With records off the stored time is still returned but not copied into the cache, and a flush
  // drops what was queued. Once they are on again, the same load does fill the cache.
  r.call.context->records_off = true;
  EXPECT_EQ(r.loaded("a"), 500u);
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("a")), std::nullopt);
  RecordsStore pending;
  r.queue(pending, "b", 600);
  r.flush(pending);
  EXPECT_EQ(r.stored("b"), std::nullopt);

  r.call.context->records_off = false;
  EXPECT_EQ(r.loaded("a"), 500u);
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("a")), 500u);
  // A complete cache answers a miss without the store.
  r.repository.cache = std::make_shared<RecordsCache>();
  // A complete cache is taken at its word: "a" still has 500 in the store, but the miss is final
  // and the store is not asked.
  r.repository.cache->mark_complete();
  EXPECT_EQ(r.loaded("a"), std::nullopt);
}

TEST(ModifiedTimeRecords, RecordsOffLeavesTheCacheAlsoForATimeOfTheBucketFiles) {
  Repo r;
  r.repository.table = std::make_shared<ModifiedTimeTable>(r.dir / ".vossel/records");
  // Put in the table alone, so the 700 returned below can have come only from there.
  const ModifiedTimeRecord record{modified_time_cache_key("a"), 700};
  r.repository.table->record_modified_times(std::span(&record, 1));
  r.call.context->records_off = true;
  EXPECT_EQ(r.loaded("a"), 700u);
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("a")), std::nullopt);
  r.call.context->records_off = false;
  EXPECT_EQ(r.loaded("a"), 700u);
  EXPECT_EQ(r.repository.cache->lookup(modified_time_cache_key("a")), 700u);
}

// A file removed and then made again at its path with the same size and
// modified time is the removed one's twin by its facts: no record of the
// removed file may vouch for it, whether or not the call has a records cache
// or bucket files, and neither in this call nor in a later one.
TEST(ModifiedTimeRecords, AForgottenRecordLeavesTheCacheTheBucketFilesAndTheStore) {
  struct Case {
    bool cache;
    bool table;
  };
  // The cache and the table may each be absent, and forgetting has to work in the four
  // combinations, since a copy left in just one place would bring the old time back.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "cache " << c.cache << " table " << c.table);
    Repo r;
    if (!c.cache) r.repository.cache = nullptr;
    if (c.table) r.repository.table = std::make_shared<ModifiedTimeTable>(r.dir / ".vossel/records");
    RecordsStore seed;
    r.queue(seed, "a", 500);
    r.queue(seed, "b", 600);
    seed.set_clock_wait(false);
    r.flush(seed);
    // Makes sure that the record was there to begin with, or its absence later would prove
    // nothing.
    ASSERT_EQ(r.loaded("a"), 500u);
    // Forgets "A" although "a" was recorded: both fold to the same key.
    r.call.run([](const ModifiedTimeRepository& repo, PathValue path) -> asio::awaitable<void> {
      co_await forget_modified_time_record(repo, path);
    }(r.repository, path::vossel_path_value_from_str("A")));
    EXPECT_EQ(r.stored("a"), std::nullopt);
    EXPECT_EQ(r.loaded("a"), std::nullopt) << "this call";
    if (c.cache) {
      // The first byte of the key picks the shard, and a removal has to count as a change to it
      // just as an insert does.
      EXPECT_TRUE(r.repository.cache->shard_changed(modified_time_cache_key("a")[0]));
      r.repository.cache = std::make_shared<RecordsCache>();
    }
    EXPECT_EQ(r.loaded("a"), std::nullopt) << "a later call";
    EXPECT_EQ(r.loaded("b"), 600u) << "another path keeps its record";
  }
}

// The bucket files beside the store: a flush's records reach them and their
// files, a time the store gives is copied in, a forgotten path leaves them,
// and a table opened afterwards over the same folder answers without the
// store.
TEST(ModifiedTimeRecords, TheBucketFilesKeepWhatFlushesAndStoreReadsLearnt) {
  Repo r;
  const auto records_dir = r.dir / ".vossel/records";
  r.repository.table = std::make_shared<ModifiedTimeTable>(records_dir);
  RecordsStore pending;
  r.queue(pending, "Art/Hero.png", 1'000);
  r.queue(pending, "gone.txt", 2'000);
  pending.set_clock_wait(false);
  r.flush(pending);
  const auto hero = modified_time_cache_key("art/hero.png");
  // A bucket file is named after the first byte of its keys as two lower-case hex digits, so a key
  // starting with byte 10 belongs in "0a".
  EXPECT_TRUE(std::filesystem::exists(records_dir / error_set::to_lower_hex(&hero[0], 1)));

  // A record only the store holds (written before the table existed).
  const PathValue only_stored = path::vossel_path_value_from_str("old.txt");
  // Writes through the store itself, so neither the table nor the cache learns of this record.
  ASSERT_TRUE(r.call.run([](ModifiedTimeRepository repo, PathValue path) -> asio::awaitable<bool> {
    const auto key = modified_time_store_key(repo.partition, path::path_entry_as_str(path));
    // The time is laid out with its lowest byte first: 0x13 * 256 + 0x88 = 4,864 + 136 = 5,000.
    mutable_store::Value32 value{};
    value[0] = 0x88;  // 0x1388 = 5,000
    value[1] = 0x13;
    auto stored = co_await repo.store->store(repo.partition, key, value, kModifiedTimeKeyKind);
    co_return stored.has_value();
  }(r.repository, only_stored)));
  // Emptied so that the load has to go as far as the store, which is what makes it copy the time
  // into the table.
  r.repository.cache = std::make_shared<RecordsCache>();
  EXPECT_EQ(r.loaded("old.txt"), 5'000u);

  r.call.run([](const ModifiedTimeRepository& repo, PathValue path) -> asio::awaitable<void> {
    co_await forget_modified_time_record(repo, path);
  }(r.repository, path::vossel_path_value_from_str("gone.txt")));
  RecordsStore nothing;
  r.flush(nothing);  // writes what the copy and the removal changed
  EXPECT_EQ(r.repository.table->get_modified_time(modified_time_cache_key("old.txt")).value, 5'000u)
      << "a store hit is copied into the table";

  ModifiedTimeRepository reopened;
  // A second table over the same folder, so the answers come from the files and not from what the
  // first table holds in memory. The store is left null, so it cannot help.
  reopened.table = std::make_shared<ModifiedTimeTable>(records_dir);
  reopened.engine_dir = r.repository.engine_dir;
  auto look = [&](const char* p) {
    return r.call.run([](const ModifiedTimeRepository& repo, PathValue path) -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return co_await load_modified_time_record(repo, path);
    }(reopened, path::vossel_path_value_from_str(p)));
  };
  EXPECT_EQ(look("art/hero.png"), 1'000u) << "no store: the bucket files answer";
  EXPECT_EQ(look("old.txt"), 5'000u);
  // A miss in the table with no store behind it is simply no record.
  EXPECT_EQ(look("gone.txt"), std::nullopt) << "a forgotten path is gone from the files";

  // With records off nothing is copied in.
  Repo off;
  off.repository.table = std::make_shared<ModifiedTimeTable>(off.dir / ".vossel/records");
  RecordsStore seed;
  off.queue(seed, "a", 500);
  seed.set_clock_wait(false);
  // The seed is flushed without a table, so the store alone knows the time before the load that
  // must not copy it.
  off.repository.table = nullptr;
  off.flush(seed);
  off.repository.table = std::make_shared<ModifiedTimeTable>(off.dir / ".vossel/records");
  off.repository.cache = std::make_shared<RecordsCache>();
  off.call.context->records_off = true;
  EXPECT_EQ(off.loaded("a"), 500u);
  off.repository.table->write_modified_time_records();
  EXPECT_FALSE(off.repository.table->get_modified_time(modified_time_cache_key("a")).value);
}

// Keys of one shard whose slots collide, with erases in between: every
// key still present is found with its latest time, every erased one is not.
class UnreadableRecords final : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  // Reads fail here, while the other calls are left to the base class around the wrapped store.
  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16, mutable_store::Key32,
                                                           std::uint32_t) override {
    co_return std::unexpected(storage::StoreError::internal("bucket file unreadable"));
  }
};

TEST(ModifiedTimeRecords, AFailedStoreReadIsAnErrorNotAnAbsentRecord) {
  Repo r;
  r.repository.cache = nullptr;  // straight to the store
  // The result has three outcomes to keep apart: an error, a success without a record, and a
  // success with a time.
  const auto fetched = [&](const char* path) {
    return r.call.run(
        [](const ModifiedTimeRepository& repo, PathValue p) -> asio::awaitable<StateResult<std::optional<std::uint64_t>>> {
          co_return co_await fetch_modified_time_record(repo, p);
        }(r.repository, path::vossel_path_value_from_str(path)));
  };
  const auto absent = fetched("a/never");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // The old store is passed in before the pointer is replaced, so the wrapper keeps it alive.
  r.repository.store = std::make_shared<UnreadableRecords>(r.repository.store);
  const auto failed = fetched("a/never");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("bucket file unreadable"), std::string::npos) << failed.error().display();
  EXPECT_FALSE(r.loaded("a/never").has_value());  // the lenient form still says none
}

class UnwritableRecords final : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  // Writes fail but reads still work, so a clear gets as far as writing its zero value.
  mutable_store::MutableFuture<void> store(mutable_store::Partition16, mutable_store::Key32, mutable_store::Value32,
                                           std::uint32_t) override {
    co_return std::unexpected(storage::StoreError::internal("bucket file read-only"));
  }
};

// A clear that did not happen leaves a time that may vouch for a changed
// file: the flush reports it, where a missing record is no failure.
TEST(ModifiedTimeRecords, AFailedClearIsReported) {
  Repo r;
  RecordsStore seed;
  r.queue(seed, "a", 500);
  seed.set_clock_wait(false);
  r.flush(seed);
  // The seeded store is kept to be wrapped in each failing case and to be looked at again at the
  // end.
  const auto base = r.repository.store;
  // A clear reads the record before it overwrites it, so it can fail at either step, and both
  // failures must be reported. For "never" there is nothing to clear and so nothing to log.
  const struct {
    std::shared_ptr<mutable_store::MutableStorage> store;
    const char* path;
    const char* reported;  // none: nothing to report
  } cases[] = {
      {base, "never", nullptr},
      {std::make_shared<UnreadableRecords>(base), "a", "bucket file unreadable"},
      {std::make_shared<UnwritableRecords>(base), "a", "bucket file read-only"},
  };
  for (const auto& c : cases) {
    r.repository.store = c.store;
    RecordsStore clear;
    clear.push_store_clear(modified_time_store_key(r.repository.partition, c.path));
    // Must be in place before the flush, because the flush returns nothing and the log is the only
    // sign of a failure.
    vossel::testing::LogCapture logs(base::kLogWarn);
    r.flush(clear);
    const auto lines = logs.lines();
    // Without an expected text any line with this prefix counts, so the first case fails on a
    // report of whatever cause.
    const auto reported = std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.message.starts_with("Failed to store modified times: ") &&
             (!c.reported || l.message.find(c.reported) != std::string::npos);
    });
    EXPECT_EQ(reported, c.reported ? 1 : 0) << c.path << " " << (c.reported ? c.reported : "");
  }
  r.repository.store = base;
  // After the two failed clears the old time is still there, which is why they had to be reported.
  EXPECT_EQ(r.stored("a"), 500u);
}

// Runs the same random inserts and erases on the cache and on a std::map, then compares them key
// by key. The fixed seed makes a failure repeatable.
TEST(ModifiedTimeRecords, TheCacheKeepsEveryKeyThroughGrowthAndErases) {
  RecordsCache cache;
  std::map<RecordCacheKey, std::uint64_t> expected;
  std::mt19937 random(5);
  auto key_of = [](std::uint32_t n) {
    RecordCacheKey key{};
    key[0] = 3;                                 // one shard
    key[1] = static_cast<std::uint8_t>(n % 7);  // few home slots: long probe runs
    // The number itself makes the key unique, while the first two bytes stay the same for many
    // keys: 600 keys share 7 values of the second byte, about 86 to each.
    std::memcpy(key.data() + 9, &n, sizeof n);
    return key;
  };
  for (std::uint32_t round = 0; round < 4000; ++round) {
    // 4000 rounds over 600 keys come to six or seven per key, so keys are overwritten, erased and
    // put back. About one round in three erases.
    const RecordCacheKey key = key_of(random() % 600);
    if (random() % 3 == 0) {
      cache.erase(key);
      expected.erase(key);
    } else {
      cache.insert(key, round);
      expected[key] = round;
    }
  }
  for (std::uint32_t n = 0; n < 600; ++n) {
    const RecordCacheKey key = key_of(n);
    const auto it = expected.find(key);
    // The value is the round number, so an older entry left behind in a probe run would give
    // itself away by its time.
    EXPECT_EQ(cache.lookup(key), it == expected.end() ? std::nullopt : std::optional<std::uint64_t>(it->second)) << n;
  }
  // Changes are tracked by shard: the one that was used is marked and its untouched neighbour is
  // not.
  EXPECT_TRUE(cache.shard_changed(3));
  EXPECT_FALSE(cache.shard_changed(4));
}

TEST(ModifiedTimeRecords, ComparesWorkingFilesWithNodes) {
  struct Case {
    std::uint64_t file_size;
    std::uint64_t node_size;
    std::uint8_t node_hash;
    std::uint8_t cached_hash;
    bool pending;
    std::optional<FileComparison> expected;  // none: the provider decides
  };
  // The rows follow the order of the decisions. Different sizes settle it even if the hashes
  // agree; two empty sides are the same even while the hash is pending; a zero hash on a node with
  // size 5, or a non-zero one on an empty node, means different. The cached hash decides for 100
  // bytes, but not while pending, and 40'000 bytes go to the provider although the hashes agree.
  const std::vector<Case> cases{
      {10, 11, 1, 1, false, FileComparison::Different},
      {0, 0, 0, 0, true, FileComparison::Same},
      {5, 5, 0, 0, false, FileComparison::Different},
      {0, 0, 1, 0, false, FileComparison::Different},
      {40'000, 40'000, 1, 1, false, std::nullopt},
      {100, 100, 1, 1, true, std::nullopt},
      {100, 100, 3, 3, false, FileComparison::Same},
      {100, 100, 3, 4, false, FileComparison::Different},
  };
  for (const auto& c : cases) {
    Node node;
    node.size = c.node_size;
    node.address[0] = c.node_hash;
    CachedContentHash cached;
    cached.hash[0] = c.cached_hash;
    cached.pending = c.pending;
    // Shows whether the provider was called, which the result alone cannot: its false also comes
    // out as Different.
    int asked = 0;
    ProviderCompare provider = [&asked]() -> asio::awaitable<StateResult<bool>> {
      ++asked;
      co_return false;
    };
    auto out = test::run_on_pool(compare_working_file_to_node(c.file_size, cached, node, provider));
    ASSERT_TRUE(out);
    EXPECT_EQ(asked, c.expected ? 0 : 1) << c.file_size;
    EXPECT_EQ(*out, c.expected.value_or(FileComparison::Different)) << c.file_size;
  }
  ProviderCompare failing = []() -> asio::awaitable<StateResult<bool>> {
    co_return std::unexpected(internal_error("disk gone"));
  };
  // The size and the non-zero address are those of the row above that goes to the provider, so its
  // failure is sure to be reached.
  Node big;
  big.size = 40'000;
  big.address[0] = 1;
  auto failed = test::run_on_pool(compare_working_file_to_node(40'000, {}, big, failing));
  ASSERT_FALSE(failed);
  // The provider's error comes back with the comparison named in its debug text, not as a plain
  // Different.
  EXPECT_NE(failed.error().debug().find("Failed to compare the file to the node"), std::string::npos);
}

}  // namespace
}  // namespace vossel::state
