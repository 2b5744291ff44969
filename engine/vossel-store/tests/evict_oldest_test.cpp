// Eviction of the oldest entries: thresholds, what may never be evicted,
// ties at the cut-off, progress, the permit and hold count, persistence, and
// a store lock held by another process.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "obliterate_test_support.hpp"
#include "store_test_support.hpp"
#include "vossel/store/evict_oldest.hpp"
#include "vossel/store/compaction_state.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;
using namespace test;

// With 80 % and one bucket per group, a capacity of 3200 gives 10 entries per
// bucket.
constexpr TuningRecord kEvictTuning{.eviction_target_percentage = 80};
// The threshold divides 80 % of the capacity over 256 groups: 3200 * 80 / 100 = 2560, and 2560 /
// 256 = 10.
constexpr std::uint64_t kCapacityForTen = 3200;

TEST(EvictOldestTest, BucketThreshold) {
  // 80 % of 1048576 is 838860.8; over 256 groups that is 3276.8, rounded down. A bucket count of 0
  // gives the same result as 1, and four buckets per group give 819.2, so 819.
  EXPECT_EQ(eviction_bucket_threshold(1048576, 80, 1), 3276u);
  EXPECT_EQ(eviction_bucket_threshold(1048576, 80, 0), 3276u);
  EXPECT_EQ(eviction_bucket_threshold(1048576, 80, 4), 819u);
  EXPECT_EQ(eviction_bucket_threshold(kCapacityForTen, 80, 1), 10u);
  // A capacity whose product with the percentage passes 64 bits.
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  // The exact quotient is expected even though kHuge * 80 does not fit in 64 bits. A wrapped
  // product would give a far smaller threshold and make eviction drop far too much.
  EXPECT_EQ(eviction_bucket_threshold(kHuge, 80, 1), 57646075230342348u);
  EXPECT_EQ(eviction_bucket_threshold(kHuge, 99, 256), 278660226943549u);
}

// One payload with the address derived from its content. Tests fill in flags and last_access after
// payloads_in_group returns and before store_all writes them.
struct Stored {
  storage::Address address;
  std::vector<std::uint8_t> payload;
  std::uint32_t flags = 0;
  std::uint64_t last_access = 0;
};

// Payloads whose hashes all fall into group `g`: found by trying serials.
std::vector<Stored> payloads_in_group(std::uint8_t g, std::size_t count, std::uint32_t seed) {
  std::vector<Stored> out;
  // The group is the first hash byte, so about one serial in 256 matches and 12 payloads take
  // around 3000 tries. The search is deterministic: the same seed gives the same payloads on each
  // run.
  for (std::uint32_t serial = seed; out.size() < count; ++serial) {
    auto payload = payload_of(serial, 64);
    const auto address = content_address(payload);
    if (address.hash[0] != g) continue;
    out.push_back({address, std::move(payload)});
  }
  return out;
}

// Returns void because the ASSERT_ macros leave the function without a value.
void store_all(const LocalStoreRef& store, std::vector<Stored>& items) {
  for (auto& item : items) {
    ASSERT_EQ(put_plain(store, {}, item.address, item.payload, item.flags), "");
    // The put call takes no access time, so it is written into the stored entry afterwards. This
    // gives the tests an exact age order that does not depend on the clock.
    ASSERT_TRUE(edit_entry(store, {}, item.address,
                           [&](storage::ImmutableData& d) { d.last_access = item.last_access; }));
  }
}

TEST(EvictOldestTest, DropsOnlyTheOldestEvictableEntries) {
  const std::uint32_t E = storage::kFlagEvictable;
  // With 10 entries allowed and 12 stored, the excess is 2. Entries that can't be evicted still
  // count towards the 12, so in the second case two evictable ones go although they are not the
  // oldest. In the tie case the second oldest entry has time 5, and the three entries with that
  // time go together, leaving 9, below the threshold.
  const struct {
    const char* name;
    std::vector<std::uint32_t> flags;         // per entry, last_access = 1, 2, 3, ...
    std::vector<std::uint64_t> last_access;   // empty: 1, 2, 3, ...
    std::vector<bool> kept;
  } cases[] = {
      {"two above the threshold lose the two oldest",
       std::vector<std::uint32_t>(12, E), {}, {false, false, true, true, true, true, true, true, true, true, true, true}},
      {"local-only payloads are never evicted, however old",
       {0, 0, E, E, E, E, E, E, E, E, E, E}, {}, {true, true, false, false, true, true, true, true, true, true, true, true}},
      {"ties at the cut-off all go",
       std::vector<std::uint32_t>(12, E), {5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       {false, false, false, true, true, true, true, true, true, true, true, true}},
      {"a full bucket without evictable entries is left alone",
       std::vector<std::uint32_t>(12, 0), {}, std::vector<bool>(12, true)},
  };
  for (const auto& c : cases) {
    auto store = open_store(std::nullopt, kEvictTuning);
    ASSERT_TRUE(store);
    // One group with one bucket holds the whole set, so the per-bucket threshold applies to it
    // directly.
    auto items = payloads_in_group(0x21, c.flags.size(), 1000);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].flags = c.flags[i];
      items[i].last_access = c.last_access.empty() ? i + 1 : c.last_access[i];
    }
    store_all(store, items);
    const auto evicted = run_await(evict_oldest_entries(store, kCapacityForTen, false, nullptr));
    std::uint64_t expected_evicted = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      expected_evicted += c.kept[i] ? 0 : 1;
      EXPECT_EQ(entry_data(store, {}, items[i].address).has_value(), c.kept[i]) << c.name << " entry " << i;
    }
    EXPECT_EQ(evicted, expected_evicted) << c.name;
  }
}

// Tombstones count towards the bucket size but can't be chosen. The 12 entries, two of them
// obliterated, are still 2 over the threshold, so the next oldest, 2 and 3, are dropped in their
// place.
TEST(EvictOldestTest, TombstonesStayEvenWhenOldest) {
  auto store = open_store(std::nullopt, kEvictTuning);
  ASSERT_TRUE(store);
  auto items = payloads_in_group(0x33, 12, 5000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].flags = storage::kFlagEvictable;
    items[i].last_access = 100 + i;
  }
  store_all(store, items);
  ASSERT_TRUE(run_await(store->obliterate({}, items[0].address, {})));
  ASSERT_TRUE(run_await(store->obliterate({}, items[1].address, {})));
  EXPECT_EQ(run_await(evict_oldest_entries(store, kCapacityForTen, false, nullptr)), 2u);
  // Obliteration replaces the flags, so the evictable flag set before is gone, while the entry
  // itself stays in the index.
  EXPECT_EQ(entry_data(store, {}, items[0].address)->flags, storage::kFlagObliterated);
  EXPECT_EQ(entry_data(store, {}, items[1].address)->flags, storage::kFlagObliterated);
  EXPECT_FALSE(entry_data(store, {}, items[2].address));
  EXPECT_FALSE(entry_data(store, {}, items[3].address));
  EXPECT_TRUE(entry_data(store, {}, items[4].address));
}

// Keeps the calls as text in the order they arrive, so a single comparison covers order, arguments
// and the absence of calls.
struct Recorder : EvictionProgress {
  std::vector<std::string> calls;
  void begin(std::uint64_t c) override { calls.push_back("begin " + std::to_string(c)); }
  void advance(std::uint64_t n) override { calls.push_back("advance " + std::to_string(n)); }
  void finish(std::uint64_t n) override { calls.push_back("finish " + std::to_string(n)); }
};

TEST(EvictOldestTest, ProgressPermitAndHoldCount) {
  // With 13 entries and a threshold of 10, three go. The begin call receives the capacity, not the
  // threshold or a count of entries. A pass that is held off makes no progress calls at all, not
  // even begin.
  const struct {
    const char* name;
    bool close_permit;
    bool hold;
    std::uint64_t evicted;
    std::vector<std::string> calls;
  } cases[] = {
      {"runs", false, false, 3, {"begin 3200", "advance 3", "finish 3"}},
      {"closed maintenance permit", true, false, 0, {}},
      {"compaction holds eviction off", false, true, 0, {}},
  };
  for (const auto& c : cases) {
    auto store = open_store(std::nullopt, kEvictTuning);
    ASSERT_TRUE(store);
    auto items = payloads_in_group(0x44, 13, 9000);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].flags = storage::kFlagEvictable;
      items[i].last_access = i + 1;
    }
    store_all(store, items);
    if (c.close_permit) store->upkeep_permits().maintenance.close();
    // The count is not lowered again; each case opens its own store, so it does not reach the next
    // one.
    if (c.hold) store->compaction_state().hold_count.fetch_add(1);
    auto progress = std::make_shared<Recorder>();
    EXPECT_EQ(run_await(evict_oldest_entries(store, kCapacityForTen, false, progress)), c.evicted) << c.name;
    EXPECT_EQ(progress->calls, c.calls) << c.name;
    EXPECT_EQ(entry_data(store, {}, items[0].address).has_value(), c.evicted == 0) << c.name;
  }
}

TEST(EvictOldestTest, TheStoreOperationGivesTheCount) {
  auto store = open_store(std::nullopt, kEvictTuning);
  ASSERT_TRUE(store);
  auto items = payloads_in_group(0x47, 13, 12000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].flags = storage::kFlagEvictable;
    items[i].last_access = i + 1;
  }
  store_all(store, items);
  // Calls go through the base interface, whose result carries either a count or an error.
  std::shared_ptr<ImmutableStorage> storage = store;
  auto evicted = run_await(storage->evict_oldest(kCapacityForTen, false, nullptr));
  ASSERT_TRUE(evicted) << evicted.error().display();
  EXPECT_EQ(*evicted, 3u);
  // The first pass left exactly 10 entries. A bucket at the threshold is not over it, so nothing
  // more is evicted.
  auto again = run_await(storage->evict_oldest(kCapacityForTen, false, nullptr));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);
}

TEST(EvictOldestTest, EvictionReachesTheDiskByEachCommitPath) {
  StoreFlags deferred;
  deferred.persist_evictable = 1;
  deferred.defer_eviction_commits = 1;
  const struct {
    const char* name;
    bool commit_now;
    StoreFlags flags;
  } cases[] = {
      {"commit now", true, {}},
      {"immediate commit without deferral", false, {}},
      {"commits spread over the write-back delay", false, deferred},
  };
  constexpr TuningRecord kShortDelay{1, 70, 80, 8, 1, 1000};
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto items = payloads_in_group(0x55, 12, 20000);
    std::weak_ptr<LocalImmutableStore> closed;
    {
      auto store = open_store(dir.path(), kShortDelay, c.flags);
      // The weak pointer shows when the last owner has let go of the store, without keeping it
      // alive itself.
      closed = store;
      ASSERT_TRUE(store);
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The two oldest entries are not evictable, so the pass must take entries 2 and 3.
        items[i].flags = i < 2 ? 0 : storage::kFlagEvictable;
        items[i].last_access = i + 1;
      }
      store_all(store, items);
      // Puts all 12 entries on disk first. Without this, an evicted entry could be missing after
      // the reopen simply because it was never written.
      ASSERT_TRUE(run_await(store->flush_store(0, 0)));
      EXPECT_EQ(run_await(evict_oldest_entries(store, kCapacityForTen, c.commit_now, nullptr)), 2u) << c.name;
      // A scheduled commit clears the group's dirty mark once it has written.
      for (int i = 0; i < 3000 && test::loaded_index_group(*store, 0x55).dirty[0].load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(test::loaded_index_group(*store, 0x55).dirty[0].load(), 0) << c.name;
    }
    // The mark clears before the commit has written its files: wait until the
    // commit lets go of the store, or it writes on while the reopen reads and
    // after the folder is gone.
    for (int i = 0; i < 3000 && !closed.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(closed.expired()) << c.name;
    auto reopened = open_store(dir.path(), kShortDelay);
    ASSERT_TRUE(reopened);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const bool kept = i < 2 || i >= 4;
      EXPECT_EQ(read_back(reopened, {}, items[i].address).has_value(), kept) << c.name << " entry " << i;
    }
  }
}

// The initialiser runs during static initialisation, before the tests start. The role name must
// match the one given to test::Child below.
const bool kLockHolder = test::run_child_role("hold-store-lock", [] {
  const fs::path root(std::getenv(test::kRootVariable));
  auto store = test::open_store(root);
  if (!store) return 2;
  auto held = testing::run_await(store->hold_lock());
  // Distinct exit codes separate a store that did not open (2) from a lock that was not obtained
  // (3).
  if (!held || !*held) return 3;
  // Written after the lock is held, since the parent takes this file as the sign that it may start
  // its pass. The variable held stays in scope through the sleep.
  testing::write_file(root / "holding", "1");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
});

TEST(EvictOldestTest, StoreLockHeldElsewhereDefersThePass) {
  testing::TempDir dir;
  auto items = payloads_in_group(0x66, 12, 30000);
  {
    auto store = open_store(dir.path(), kEvictTuning);
    ASSERT_TRUE(store);
    // Access times stay at 0, so the entries all tie: a pass that did run would drop all 12, not
    // just 2.
    for (auto& item : items) item.flags = storage::kFlagEvictable;
    store_all(store, items);
    ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  }
  auto store = open_store(dir.path(), kEvictTuning);
  ASSERT_TRUE(store);
  // The index is loaded before the child starts, so this step is done before another process holds
  // the lock.
  ASSERT_TRUE(run_await(store->load_index()));
  test::Child holder("hold-store-lock", dir.path());
  for (int i = 0; i < 3000 && !fs::exists(dir.path() / "holding"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir.path() / "holding"));
  LogCapture log{base::kLogInfo};
  // A lock held elsewhere is no failure of the pass: it reports 0 evictions and logs the deferral.
  EXPECT_EQ(run_await(evict_oldest_entries(store, kCapacityForTen, false, nullptr)), 0u);
  EXPECT_TRUE(log.contains("Eviction deferred: the store is in use"));
  // The store is passed as a parameter because a coroutine copies its parameters into its frame,
  // whereas captures would stay in the lambda object.
  auto count = run_await([](LocalStoreRef s) -> asio::awaitable<std::uint64_t> {
    auto group = co_await s->loaded_group(0x66);
    // A group that did not load gives 0, which differs from the expected 12 and so fails the check
    // below.
    if (!group) co_return 0;
    auto& slot = (*group)->slot(0);
    // The shared lock is held until the length has been read.
    auto read = co_await slot.lock.lock_shared();
    co_return slot.bucket.table.items.length();
  }(store));
  EXPECT_EQ(count, items.size());
}

}  // namespace
}  // namespace vossel::store
