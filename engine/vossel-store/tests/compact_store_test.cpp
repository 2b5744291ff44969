// Compaction of a whole store: dead bytes are reclaimed while every live
// payload stays readable (also after reopening, and while puts and gets run
// beside it), the resume point advances by whole batches, and quiescing
// holds compaction off.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store_ops_support.hpp"
#include "store_test_support.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/metrics/immutable_store_metrics.hpp"
#include "vossel/pack/packfile_sync.hpp"
#include "vossel/store/compact_group.hpp"
#include "vossel/store/compact_size_eviction.hpp"
#include "vossel/store/compact_step.hpp"
#include "vossel/store/compaction_state.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/store_put.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using test::address_of;
using test::payload_of;
using testing::run_await;

// The expectations below rest on these values: a step covers eight groups, so one resumed at 40
// hands back 48, and the size eviction test works its threshold back from 70 percent.
constexpr TuningRecord kTuning{5, 70, 70, 8, 1, 1000};

// Serial and size are enough to build the payload again with payload_of, so no test has to keep
// the bytes it stored.
struct Item {
  storage::Address address;
  std::uint32_t serial = 0;
  std::size_t size = 0;
  std::uint32_t flags = 0;
};

// The result depends on the arguments alone, so a test can rebuild the list that a child process
// stored. Sizes run from 500 to 3499 and differ between neighbours: serial 1 gives 537 bytes, and
// serial 100 gives 500 + 3700 % 3000 = 1200.
std::vector<Item> items_in_group(std::uint8_t g, std::uint32_t first_serial, int count, std::uint32_t flags = 0) {
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t serial = first_serial + static_cast<std::uint32_t>(i);
    out.push_back({address_of(g, static_cast<std::uint8_t>(serial * 29), serial), serial, 500 + serial * 37 % 3000,
                   flags});
  }
  return out;
}

// Stores the items one after another under the all-zero partition, the same one the lookups below
// use. The first failed put ends the loop and its message is returned; an empty string means that
// every put succeeded.
asio::awaitable<std::string> put_items(LocalStoreRef store, std::vector<Item> items) {
  for (const auto& item : items) {
    auto payload = payload_of(item.serial, item.size);
    auto header = test::plain_header(item.size);
    header.flags = item.flags;
    const storage::Partition partition{};
    auto put = co_await store->put_fragment(partition, item.address, header, std::move(payload), false);
    if (!put) co_return put.error().display();
  }
  co_return std::string();
}

// Drops the entry's local copy, as eviction does: its bytes become dead.
asio::awaitable<bool> unlink_payload(LocalStoreRef store, storage::Address address) {
  // `held` keeps the bucket's write lock until the coroutine returns, so the lookup, the edit and
  // the dirty mark happen as one step for other users of the bucket.
  auto held = co_await lock_bucket_for_write(store, address.hash);
  if (!held) co_return false;
  auto& bucket = held->slot->bucket;
  const auto match = index::find_in_bucket(bucket, address, {}, storage::MatchLevel::MatchFull);
  // A weaker match would be a different entry, and editing that position would drop someone else's
  // copy.
  if (match.level != storage::MatchLevel::MatchFull) co_return false;
  // A copy of the entry's data is edited and then put back whole. The entry itself stays in the
  // bucket, which is why a later get reports a missing payload and not a missing address.
  auto data = index::entry_at(bucket, match.position).data;
  data.pack_file = 0;
  data.pack_offset = 0;
  data.flags &= ~storage::kFlagPresent;
  index::set_entry_data(bucket, match.position, data);
  // The edit exists in memory only so far; the mark records that the bucket differs from its file.
  test::loaded_index_group(*store, index::group_of(address.hash)).set_mark(held->number, index::Mark::Dirty);
  co_return true;
}

// Sets the entry's last access time, which size eviction orders copies by.
asio::awaitable<bool> stamp_access(LocalStoreRef store, storage::Address address, std::uint64_t last_access) {
  auto held = co_await lock_bucket_for_write(store, address.hash);
  if (!held) co_return false;
  auto& bucket = held->slot->bucket;
  const auto match = index::find_in_bucket(bucket, address, {}, storage::MatchLevel::MatchFull);
  if (match.level != storage::MatchLevel::MatchFull) co_return false;
  auto data = index::entry_at(bucket, match.position).data;
  data.last_access = last_access;
  // Unlike unlink_payload this sets no dirty mark. It is used on a store in memory, where the new
  // time only has to be seen by the eviction that follows.
  index::set_entry_data(bucket, match.position, data);
  co_return true;
}

constexpr const char* kStoreTarget = "vossel_storage::local::immutable_store";

// Adds up what the group tasks report as freed.
class FreedBytes final : public CompactionProgress {
 public:
  void begin(std::uint64_t) override {}
  void advance(std::uint64_t freed) override { total += freed; }
  void finish(std::uint64_t) override {}
  // Atomic because the group tasks share one sink, and the concurrency test runs them on two
  // threads.
  std::atomic<std::uint64_t> total{0};
};

// Steps from a fresh pass until the pass ends; the first failure, if any.
asio::awaitable<std::string> compact_pass(LocalStoreRef store, std::uint64_t threshold,
                                          std::shared_ptr<CompactionProgress> progress = nullptr) {
  // Without a resume point the first step starts a new pass and checks the threshold. Later steps
  // pass on the point they were given and are resumed steps, which skip that check.
  std::optional<std::uint64_t> point;
  // Even at one group per step a pass over 256 groups fits in 300 steps. The limit is reached when
  // the resume point stops moving, as it does while a batch keeps being cut short.
  for (int steps = 0; steps < 300; ++steps) {
    auto step = co_await run_compaction_step(store, threshold, point, false, progress);
    if (!step) co_return step.error().display();
    // An empty point ends the loop. A step turned away by a hold or by a store lock held elsewhere
    // also returns one, so an empty string alone does not prove that anything was compacted.
    if (!*step) co_return std::string();
    point = *step;
  }
  co_return std::string("the pass never ended");
}

// An empty string when every item reads back exactly.
std::string check_items(const LocalStoreRef& store, const std::vector<Item>& items) {
  // The bytes are compared as well as the lookup, since an entry left pointing at a wrong offset
  // could still return something. The text names the first item that failed.
  for (const auto& item : items) {
    auto got = run_await(store->get_fragment({}, item.address));
    if (!got) return "item " + std::to_string(item.serial) + ": " + got.error().display();
    if (got->payload != payload_of(item.serial, item.size)) return "item " + std::to_string(item.serial) + " differs";
  }
  return {};
}

// Sums the sizes of the files in the group's pack folder. The store must be on disk, because its
// directory is used without a test.
std::uint64_t packfile_bytes_on_disk(const LocalStoreRef& store, std::uint8_t g) {
  std::uint64_t total = 0;
  const auto dir = index::group_directory(*store->directory(), g) / "pack";
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

// Ends appends to one packfile, so that the group's next put has to go to another. The tests use
// it to spread payloads over two packfiles without filling the first.
asio::awaitable<bool> stop_writes(LocalStoreRef store, std::uint8_t g, std::uint32_t id) {
  auto packstore = store->packstore(g);
  co_await pack::stop_packfile_writes(std::move(packstore), id);
  co_return true;
}

fs::path resume_file(const LocalStoreRef& store) { return *store->directory() / kResumePointFileName; }

TEST(CompactStoreTest, DeadBytesAreReclaimedAndLivePayloadsSurviveReopening) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  auto items = items_in_group(0x10, 1, 40);
  ASSERT_EQ(run_await(put_items(store, items)), "");
  std::vector<Item> live, dead;
  // Every fourth item stays, which makes 10 live and 30 dead, well above the ten percent that
  // makes a compaction worthwhile.
  for (std::size_t i = 0; i < items.size(); ++i) (i % 4 == 0 ? live : dead).push_back(items[i]);
  for (const auto& item : dead) ASSERT_TRUE(run_await(unlink_payload(store, item.address)));
  std::uint64_t live_bytes = 0, all_bytes = 0;
  for (const auto& item : live) live_bytes += item.size;
  for (const auto& item : items) all_bytes += item.size;
  // Unlinking changed the index and not the packfiles, so the dead bytes are still part of the
  // measured size.
  EXPECT_EQ(run_await(measure_store_size(store)), all_bytes);

  auto freed = std::make_shared<FreedBytes>();
  // A threshold of 1 lets the pass start on any store that holds something. The items carry no
  // evictable flag, so size eviction cannot take live ones and what is freed must be exactly the
  // dead bytes.
  ASSERT_EQ(run_await(compact_pass(store, 1, freed)), "");

  EXPECT_EQ(freed->total.load(), all_bytes - live_bytes);
  EXPECT_EQ(run_await(measure_store_size(store)), live_bytes);
  EXPECT_EQ(packfile_bytes_on_disk(store, 0x10), live_bytes);
  // A pass that ran to its end leaves no resume point behind.
  EXPECT_FALSE(fs::exists(resume_file(store)));
  EXPECT_EQ(check_items(store, live), "");
  for (const auto& item : dead) {
    auto got = run_await(store->get_fragment({}, item.address));
    ASSERT_FALSE(got.has_value());
    // The kind matters: the entry must still be in the index, only without a payload.
    // AddressNotFound would mean that compaction removed entries.
    EXPECT_EQ(got.error().kind(), error_set::KindId::PayloadNotFound);
  }
  // New payloads land in the emptied packfile and survive too.
  auto more = items_in_group(0x10, 100, 5);
  ASSERT_EQ(run_await(put_items(store, more)), "");
  // Flushed before the store is let go, so the reopened store works from what is on disk and not
  // from anything kept in memory.
  ASSERT_TRUE(run_await(store->flush_store(0, 0)).has_value());
  store.reset();

  auto reopened = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(check_items(reopened, live), "");
  EXPECT_EQ(check_items(reopened, more), "");
}

// A group task that throws fails the step with the plain task failure.
TEST(CompactStoreTest, AThrowingGroupTaskFailsTheStepAsTaskFailure) {
  // Only `advance` throws, so the exception comes from a group that has freed something, after the
  // step has begun normally.
  struct Throws final : CompactionProgress {
    void begin(std::uint64_t) override {}
    void advance(std::uint64_t) override { throw std::runtime_error("progress sink broke"); }
    void finish(std::uint64_t) override {}
  };
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  auto items = items_in_group(0x10, 1, 8);
  ASSERT_EQ(run_await(put_items(store, items)), "");
  // Seven of the eight payloads are dropped to give the group bytes to free. With nothing dead no
  // group would call `advance`, and the step would succeed.
  for (std::size_t i = 1; i < items.size(); ++i) ASSERT_TRUE(run_await(unlink_payload(store, items[i].address)));
  // The exception's own text does not reach the caller; the step reports the general message in
  // its place.
  EXPECT_EQ(run_await(compact_pass(store, 1, std::make_shared<Throws>())), "Task failure");
}

TEST(CompactStoreTest, SizeEvictionUnlinksOnlyEvictableCopies) {
  for (const bool on_disk : {true, false}) {
    testing::TempDir dir;
    auto store = test::open_store(on_disk ? std::optional<fs::path>(dir.path()) : std::nullopt, kTuning);
    ASSERT_TRUE(store);
    // The two lists share a group but not their serials, 1 to 10 and 50 to 69, so no item of one
    // replaces an item of the other.
    const auto kept = items_in_group(0x30, 1, 10);
    const auto evictable = items_in_group(0x30, 50, 20, storage::kFlagEvictable);
    ASSERT_EQ(run_await(put_items(store, kept)), "");
    ASSERT_EQ(run_await(put_items(store, evictable)), "");
    // The kept items come to 7035 bytes. That is more than the group's target of 2000, so the
    // group stays above it even with the evictable copies gone.
    std::uint64_t kept_bytes = 0;
    for (const auto& item : kept) kept_bytes += item.size;
    // A resumed step never checks the threshold; this one gives group 0x30 a
    // target far below what it holds.
    const std::uint64_t threshold = 2000 * 256 * 100 / 70 + 1;
    // The threshold works out at 731429. Seventy percent of it, rounded down, is 512000, and a
    // 256th of that is 2000 bytes for the group. Without the + 1 the first result would be 511999
    // and the group target 1999.
    auto step = run_await(run_compaction_step(store, threshold, 0x30, false, nullptr));
    ASSERT_TRUE(step.has_value()) << step.error().display();
    EXPECT_EQ(*step, std::optional<std::uint64_t>(0x38));
    EXPECT_EQ(check_items(store, kept), "") << on_disk;
    for (const auto& item : evictable) {
      auto got = run_await(store->get_fragment({}, item.address));
      ASSERT_FALSE(got.has_value()) << item.serial;
      EXPECT_EQ(got.error().kind(), error_set::KindId::PayloadNotFound);
    }
    // Only a store on disk has its packfiles compacted afterwards.
    if (on_disk) {
      EXPECT_EQ(packfile_bytes_on_disk(store, 0x30), kept_bytes);
    } else {
      // In memory the evicted copies are unlinked but their bytes stay in the packstore, so the
      // size remains above what the kept items need.
      EXPECT_GT(run_await(measure_store_size(store)), kept_bytes);
    }
  }
}

// Four evictable copies of 100 bytes, last accessed 1 to 4, in the one bucket
// of a fresh group: the group target is also the bucket's.
TEST(CompactStoreTest, SizeEvictionCutsTheOldestCopiesBelowTheTarget) {
  // The group holds 400 bytes. At target 399 dropping one copy leaves 300, which is enough. At 250
  // that is still too much, and a second copy brings it to 200. At 10 the remainders 300, 200 and
  // 100 are all too large, so the fourth copy goes as well. Group 0x40 appears in the log lines as
  // 64.
  const struct {
    const char* name;
    std::uint64_t target;
    bool held;
    std::uint64_t evicted;  // the oldest ones
    const char* line;       // the first line logged, none when null
  } cases[] = {
      {"a group below its target is skipped", 401, false, 0,
       "Size eviction for group 64 skipped, currently 400 bytes, 400 evictable, target 401"},
      {"a bucket at its target is left alone", 400, false, 0,
       "Size eviction for group 64 targeting 400 bytes, currently 400 bytes, target 400 per bucket"},
      {"one under the target takes the oldest", 399, false, 1, nullptr},
      {"evicting stops once below the target", 250, false, 2, nullptr},
      {"a target out of reach takes every copy", 10, false, 4, nullptr},
      {"a hold before the first bucket abandons silently", 10, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto store = test::open_store(std::nullopt, kTuning);
    ASSERT_TRUE(store);
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < 4; ++i)
      items.push_back({address_of(0x40, static_cast<std::uint8_t>(i), i + 1), i + 1, 100, storage::kFlagEvictable});
    ASSERT_EQ(run_await(put_items(store, items)), "");
    // The access times are set to 1 to 4 by hand, since times taken from four quick puts would not
    // give a dependable order.
    for (const auto& item : items)
      ASSERT_TRUE(run_await(stamp_access(store, item.address, item.serial)));
    // Capturing starts after the setup, so the first line seen belongs to the eviction.
    vossel::testing::LogCapture logs(base::kLogInfo, kStoreTarget);
    // The hold is set directly on the counter, without quiescing, and cleared again right after
    // the call so that it covers the eviction alone.
    if (c.held) store->compaction_state().hold_count = 1;
    const auto result = run_await(evict_group_by_size(store, 0x40, c.target, false));
    store->compaction_state().hold_count = 0;
    EXPECT_EQ(result.payloads, c.evicted) << c.name;
    EXPECT_EQ(result.bytes, c.evicted * 100) << c.name;
    const auto lines = logs.lines();
    if (c.held) {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    if (c.line) {
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.front().message, c.line) << c.name;
    }
    // Here the group is not below its target, so the eviction starts, but its one bucket is not
    // above its share either. Both the opening line and the closing line are therefore expected.
    if (c.target == 400) {
      EXPECT_TRUE(logs.contains("Size eviction for group 64 did not evict anything")) << c.name;
    }
    if (c.evicted != 0) {
      EXPECT_TRUE(logs.contains("Size evicted for group 64 with " + std::to_string(c.evicted) + " payloads, " +
                                std::to_string(c.evicted * 100) + " of 400 bytes orphaned in pack store"))
          << c.name;
    }
    // Serial and access time are the same number, so the evicted copies are those with the lowest
    // serials: after two evictions 1 and 2 are gone while 3 and 4 still read.
    for (const auto& item : items)
      EXPECT_EQ(run_await(store->get_fragment({}, item.address)).has_value(), item.serial > c.evicted)
          << c.name << " " << item.serial;
  }
}

// A fan-out that lands while size eviction waits for a bucket's write lock
// leaves that bucket alone and ends the eviction there, saying so.
TEST(CompactStoreTest, SizeEvictionStopsAtTheBucketAFanOutOvertook) {
  auto store = test::open_store(std::nullopt, kTuning);
  ASSERT_TRUE(store);
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < 4; ++i)
    items.push_back({address_of(0x40, static_cast<std::uint8_t>(i), i + 1), i + 1, 100, storage::kFlagEvictable});
  ASSERT_EQ(run_await(put_items(store, items)), "");
  auto& group = test::loaded_index_group(*store, 0x40);
  // The rest of the test needs the four items in bucket 0, and a count that has not changed before
  // the eviction reads it.
  ASSERT_EQ(group.bucket_count.load(), 1u);
  // A reader inside the bucket lets eviction read it but not change it.
  auto reader = group.slot(0).lock.try_lock_shared();
  ASSERT_TRUE(reader);
  vossel::testing::LogCapture logs(base::kLogInfo, kStoreTarget);
  asio::io_context ctx;
  std::optional<SizeEvictionResult> result;
  asio::co_spawn(ctx, evict_group_by_size(store, 0x40, 10, false),
                 [&](std::exception_ptr, SizeEvictionResult r) { result = r; });
  // This line is logged before any bucket is changed, so once it shows up the eviction has read
  // the old bucket count. It cannot finish from there, because the reader above still holds the
  // bucket.
  ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return logs.contains("Size eviction for group 64 targeting"); }));
  ASSERT_FALSE(result);
  group.bucket_count.store(2);  // the fan-out, done while eviction waits
  reader.reset();
  // Polling marks a context as stopped once it runs out of work, and `run` would then return at
  // once; `restart` clears that state.
  ctx.restart();
  ctx.run();
  // No entry was moved to a second bucket. The count goes back to 1 so that the reads below look
  // for all items in bucket 0 again.
  group.bucket_count.store(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payloads, 0u);
  EXPECT_TRUE(logs.contains("Size eviction for group 64 stopping at bucket 0, the group fanned out"));
  EXPECT_TRUE(logs.contains("Size eviction for group 64 did not evict anything"));
  EXPECT_EQ(check_items(store, items), "");
}

TEST(CompactStoreTest, ResumePointFileRoundTrip) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  struct Case {
    std::string content;
    std::optional<std::uint64_t> point;
  };
  // The file is eight bytes with the lowest byte first, so 0x11 followed by zeros is 17. One byte
  // less or more counts as no resume point and not as an error. The lengths are spelled out
  // because a string built from the literal alone would end at the first zero byte.
  const Case cases[] = {
      {std::string("\x11\0\0\0\0\0\0\0", 8), 17},
      {std::string("\x11\0\0\0\0\0\0", 7), std::nullopt},
      {std::string("\x11\0\0\0\0\0\0\0\0", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(resume_file(store), c.content);
    auto point = run_await(store->load_compaction_resume_point());
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(*point, c.point) << c.content.size();
  }
  fs::remove(resume_file(store));
  EXPECT_EQ(*run_await(store->load_compaction_resume_point()), std::nullopt);
  auto memory = test::open_store(std::nullopt, kTuning);
  ASSERT_TRUE(memory);
  EXPECT_EQ(*run_await(memory->load_compaction_resume_point()), std::nullopt);
}

TEST(CompactStoreTest, StepsAdvanceByWholeBatches) {
  struct Case {
    const char* name;
    std::uint64_t parallelism;
    std::optional<std::uint64_t> resume;
    std::int64_t threshold_delta;  // threshold = store size + delta
    std::optional<std::uint64_t> result;
    std::optional<std::uint64_t> file;  // none: no resume point file
  };
  // A fresh step runs when the store's size reaches the threshold, so one byte more makes it skip.
  // A resumed step at 16 goes on to 24 although the threshold is a million bytes above the size.
  // From 250 a batch of ten would reach 260; it is cut at the end of the 256 groups, and the pass
  // is over.
  const Case cases[] = {
      {"fresh at exactly the threshold runs", 8, std::nullopt, 0, 8, 8},
      {"fresh below the threshold skips", 8, std::nullopt, 1, std::nullopt, std::nullopt},
      {"resumed ignores the threshold", 8, 16, 1000000, 24, 24},
      {"parallelism 0 is one group", 0, std::nullopt, 0, 1, 1},
      {"the last batch is cut at group 255", 10, 250, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    TuningRecord tuning = kTuning;
    tuning.compaction_parallelism = c.parallelism;
    auto store = test::open_store(dir.path(), tuning);
    ASSERT_TRUE(store);
    ASSERT_EQ(run_await(put_items(store, items_in_group(0x80, 1, 3))), "");
    const auto size = run_await(measure_store_size(store));
    const auto threshold = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + c.threshold_delta);
    // The text is exactly eight bytes, so it would load as a valid resume point. The step must go
    // by the point it is given and then replace this file, or remove it when the pass ends.
    if (c.resume) testing::write_file(resume_file(store), "stale!!!");
    auto step = run_await(run_compaction_step(store, threshold, c.resume, false, nullptr));
    ASSERT_TRUE(step.has_value()) << c.name << ": " << step.error().display();
    EXPECT_EQ(*step, c.result) << c.name;
    auto file = run_await(store->load_compaction_resume_point());
    // Where a resumed step ends the pass, the planted file has to be gone and not merely
    // unreadable, so the file itself is checked.
    if (c.file || !c.resume) {
      EXPECT_EQ(*file, c.file) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(resume_file(store))) << c.name;
    }
  }
}

TEST(CompactStoreTest, SlotReturnsTheStepsResumePoint) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  ASSERT_EQ(run_await(put_items(store, items_in_group(0x05, 1, 3))), "");
  // The slot hands its sink to the step whole: begin and finish arrive too.
  struct Calls final : CompactionProgress {
    // Group tasks may report at the same time, so the list of calls is guarded by its own mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    void note(std::string call) {
      std::lock_guard lk(mutex);
      seen.push_back(std::move(call));
    }
    void begin(std::uint64_t v) override { note("begin " + std::to_string(v)); }
    void advance(std::uint64_t v) override { note("advance " + std::to_string(v)); }
    void finish(std::uint64_t v) override { note("finish " + std::to_string(v)); }
  };
  auto progress = std::make_shared<Calls>();
  auto done = run_await(store->compact_packfiles(1, 40, false, progress));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The step covers groups 40 to 47 and hands back the next one.
  EXPECT_EQ(*done, std::optional<std::uint64_t>(48));
  // Nothing was dead, so no group advanced.
  EXPECT_EQ(progress->seen, (std::vector<std::string>{"begin 1", "finish 0"}));

  // A store in memory keeps no resume point: only the slot's result carries
  // the pass on, batch after batch, until it is over.
  auto memory = test::open_store(std::nullopt, kTuning);
  ASSERT_TRUE(memory);
  ASSERT_EQ(run_await(put_items(memory, items_in_group(0x05, 1, 3))), "");
  std::vector<std::optional<std::uint64_t>> points;
  std::optional<std::uint64_t> point;
  // Each result is fed into the next call. The limit of 40 only ends the loop if the point never
  // becomes empty; a whole pass needs 256 / 8 = 32 steps.
  do {
    auto step = run_await(memory->compact_packfiles(1, point, false, nullptr));
    ASSERT_TRUE(step.has_value()) << step.error().display();
    point = *step;
    points.push_back(point);
    EXPECT_EQ(*run_await(memory->load_compaction_resume_point()), std::nullopt);
  } while (point && points.size() < 40);
  ASSERT_EQ(points.size(), 32u);
  // The first 31 steps return 8, 16 and so on up to 248. The last one covers groups 248 to 255 and
  // has nothing left to hand on.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) EXPECT_EQ(points[i], std::optional<std::uint64_t>(8 * (i + 1)));
  EXPECT_EQ(points.back(), std::nullopt);
}

TEST(CompactStoreTest, QuiescingHoldsCompactionOff) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  ASSERT_EQ(run_await(put_items(store, items_in_group(0x44, 1, 3))), "");

  // Quiescing waits for a holder of the compaction permit.
  asio::io_context ctx;
  // The test takes the permit itself, standing in for a compaction that is still running.
  auto permit = store->upkeep_permits().compaction.try_acquire();
  ASSERT_TRUE(permit);
  bool quiesced = false;
  asio::co_spawn(ctx, store->quiesce_compaction(false), [&](std::exception_ptr, auto r) { quiesced = r.has_value(); });
  // Twenty polls let the coroutine get as far as it can, so a quiesce that did not wait for the
  // permit would have finished by now.
  for (int i = 0; i < 20; ++i) ctx.poll();
  EXPECT_FALSE(quiesced);
  // The hold is already in place while quiescing waits, which keeps new steps from starting behind
  // the one it waits for.
  EXPECT_TRUE(store->compaction_state().held());
  permit.reset();
  ctx.run();
  EXPECT_TRUE(quiesced);
  EXPECT_FALSE(store->compaction_state().held());
  // With the hold gone a fresh step runs again. It writes a resume point file, which is removed
  // further down so that the last check can tell whether a held step wrote one.
  EXPECT_EQ(*run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr)), std::optional<std::uint64_t>(8));

  // A kept hold stops every later step before it starts.
  ASSERT_TRUE(run_await(store->quiesce_compaction(true)).has_value());
  fs::remove(resume_file(store));
  EXPECT_EQ(*run_await(run_compaction_step(store, 1, 16, false, nullptr)), std::nullopt);
  EXPECT_EQ(*run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr)), std::nullopt);
  EXPECT_FALSE(fs::exists(resume_file(store)));
}

// A quiesce given up while it waits leaves the hold only when it was to keep it
// for the store's life, and gives back every permit it took.
TEST(CompactStoreTest, ACancelledQuiesceKeepsOnlyAKeptHold) {
  for (const bool keep : {false, true}) {
    testing::TempDir dir;
    auto store = test::open_store(dir.path(), kTuning);
    ASSERT_TRUE(store);
    // Held through the cancellation, so that quiescing cannot end by getting the permit.
    auto permit = store->upkeep_permits().compaction.try_acquire();
    ASSERT_TRUE(permit);
    asio::io_context ctx;
    asio::cancellation_signal signal;
    bool ended = false;
    asio::co_spawn(ctx, store->quiesce_compaction(keep),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) { ended = true; }));
    for (int i = 0; i < 20; ++i) ctx.poll();
    ASSERT_FALSE(ended) << keep;
    EXPECT_TRUE(store->compaction_state().held()) << keep;
    // The completion handler was bound to this signal's slot, so emitting it cancels the waiting
    // coroutine.
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    EXPECT_TRUE(ended) << keep;
    EXPECT_EQ(store->compaction_state().held(), keep) << keep;
    EXPECT_FALSE(store->upkeep_permits().maintenance.held()) << keep;
    permit.reset();
    // With the test's own permit returned the compaction permit must be free. If it were still
    // held, the cancelled waiter would have received it after giving up.
    EXPECT_FALSE(store->upkeep_permits().compaction.held()) << keep;
  }
}

// Two packfiles of group `g`, each with half of its payloads dropped; the
// live ones are returned.
std::vector<Item> two_packfiles_half_dead(const LocalStoreRef& store, std::uint8_t g) {
  auto first = items_in_group(g, 1, 10);
  auto second = items_in_group(g, 20, 10);
  std::vector<Item> live;
  if (!run_await(put_items(store, first)).empty() || !run_await(stop_writes(store, g, 1)) ||  // later payloads go to packfile 2
      !run_await(put_items(store, second)).empty()) {
    ADD_FAILURE() << "setting up the packfiles failed";
    return live;
  }
  // Even positions keep the payload from packfile 1 and drop the one from packfile 2, odd
  // positions the other way round. Five payloads die in each, so both packfiles are compaction
  // candidates.
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_TRUE(run_await(unlink_payload(store, (i % 2 ? first : second)[i].address)));
    live.push_back((i % 2 ? second : first)[i]);
  }
  return live;
}

// Lies within groups 0 to 7, the first batch, so a single fresh step reaches it.
constexpr std::uint8_t kTwoPackfileGroup = 0x03;

// Runs `action` when compaction is about to take up packfile 2 of the group, at which point
// packfile 1 has been dealt with. The hook keeps its own copy of `action`, but whatever that
// refers to must outlive the step.
void stop_before_packfile_two(const LocalStoreRef& store, std::function<void()> action) {
  std::lock_guard lk(store->compaction_state().mutex);
  store->compaction_state().before_packfile = [action](std::uint8_t group, std::uint32_t packfile) {
    if (group == kTwoPackfileGroup && packfile == 2) action();
  };
}

TEST(CompactStoreTest, HoldBetweenPackfilesStopsTheGroupAndKeepsTheResumePoint) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto live = two_packfiles_half_dead(store, kTwoPackfileGroup);
  stop_before_packfile_two(store, [&] { store->compaction_state().hold_count.fetch_add(1); });
  const auto pack_dir = index::group_directory(*store->directory(), kTwoPackfileGroup) / "pack";
  // Noted before the step, since the hold must leave this packfile exactly as it was.
  const auto second_size = fs::file_size(pack_dir / "2");
  auto step = run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr));
  ASSERT_TRUE(step.has_value()) << step.error().display();
  // A complete first batch would have returned 8. Returning 0 makes a later step take the whole
  // batch again, including the group that was stopped halfway.
  EXPECT_EQ(*step, std::optional<std::uint64_t>(0));  // the batch's first group, to be done again
  EXPECT_FALSE(fs::exists(resume_file(store)));
  EXPECT_EQ(fs::file_size(pack_dir / "2"), second_size);
  EXPECT_LT(fs::file_size(pack_dir / "1"), second_size);  // compacted before the hold
  EXPECT_EQ(check_items(store, live), "");
}

// A group task cancelled while its second gate barrier waits must not go on
// without it: a put that picked a candidate before it was withdrawn may not
// have placed its entry yet. The candidates take appends again.
TEST(CompactStoreTest, ACancelledBarrierAfterWithdrawingStopsTheGroup) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto live = two_packfiles_half_dead(store, kTwoPackfileGroup);
  const auto on_disk = packfile_bytes_on_disk(store, kTwoPackfileGroup);
  bool compacting = false;
  {
    std::lock_guard lk(store->compaction_state().mutex);
    // Set when a packfile compaction begins, which must not happen if the cancelled barrier stops
    // the group.
    store->compaction_state().before_packfile = [&](std::uint8_t, std::uint32_t) { compacting = true; };
  }
  auto gate = store->payload_gate(kTwoPackfileGroup);
  // The group task is filled in by hand and spawned directly, so the cancellation reaches it
  // without a step and its batch in between.
  GroupTask task;
  task.store = store;
  task.group = kTwoPackfileGroup;
  task.group_target = 1;
  asio::io_context ctx;
  asio::cancellation_signal signal;
  bool ended = false;
  std::optional<std::expected<GroupOutcome, storage::StoreError>> result;
  // The first reader holds the first barrier; the second enters after its
  // phase change, so it holds only the second one.
  const auto first = storage::enter_payload_gate(*gate);
  // A barrier moves the gate to a new phase and then waits for readers of the old one. Comparing
  // with this value shows when the task has arrived at its first barrier.
  const auto start = gate->phase.load();
  asio::co_spawn(ctx, compact_group(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr thrown, auto r) {
                   ended = true;
                   // Cancellation has to come back as an error value, not as an exception out of
                   // the coroutine.
                   EXPECT_FALSE(thrown);
                   result.emplace(std::move(r));
                 }));
  while (!ended && gate->phase.load() == start) ctx.run_one();
  ASSERT_FALSE(ended);
  // Entered in the new phase, so the first barrier does not wait for it. Letting `first` leave
  // then allows the task to withdraw its candidates and go on to the second barrier, which this
  // reader blocks.
  const auto second = storage::enter_payload_gate(*gate);
  storage::leave_payload_gate(*gate, first);
  while (!ended && gate->phase.load() == start + 1) ctx.run_one();
  ASSERT_FALSE(ended);
  signal.emit(asio::cancellation_type::terminal);
  // The reader stays inside during these polls, so the barrier cannot finish normally and the
  // cancellation is what ends it.
  for (int i = 0; i < 20 && !ended; ++i) ctx.poll();
  storage::leave_payload_gate(*gate, second);
  ctx.run();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_NE(result->error().display().find("payload gate drain cancelled"), std::string::npos);
  EXPECT_FALSE(compacting);
  EXPECT_EQ(packfile_bytes_on_disk(store, kTwoPackfileGroup), on_disk);
  const auto& writable = store->packstore(kTwoPackfileGroup)->writable;
  // Packfile 2 was withdrawn before the second barrier, so finding it in the list again shows that
  // the failed task gave it back.
  EXPECT_NE(std::find(writable.begin(), writable.end(), 2u), writable.end());
  EXPECT_EQ(check_items(store, live), "");
}

// A group task cancelled inside a packfile compaction still gives its
// candidates back to the writable list, even when that has to wait for the
// packstore's locks.
TEST(CompactStoreTest, ACancelledPackfileCompactionReadmitsTheCandidates) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto live = two_packfiles_half_dead(store, kTwoPackfileGroup);
  auto gate = store->payload_gate(kTwoPackfileGroup);
  std::optional<std::size_t> reader;
  std::uint64_t phase = 0;
  {
    std::lock_guard lk(store->compaction_state().mutex);
    // A reader inside the gate holds the barrier before packfile 1 is truncated.
    store->compaction_state().before_packfile = [&](std::uint8_t, std::uint32_t p) {
      if (p != 1) return;
      // Read before the reader enters, so that a later change can only be the barrier that has to
      // wait for this reader.
      phase = gate->phase.load();
      reader = storage::enter_payload_gate(*gate);
    };
  }
  GroupTask task;
  task.store = store;
  task.group = kTwoPackfileGroup;
  task.group_target = 1;
  asio::io_context ctx;
  asio::cancellation_signal signal;
  bool ended = false;
  bool thrown = false;
  std::optional<std::expected<GroupOutcome, storage::StoreError>> result;
  asio::co_spawn(ctx, compact_group(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto r) {
                   ended = true;
                   thrown = e != nullptr;
                   result.emplace(std::move(r));
                 }));
  while (!ended && (!reader || gate->phase.load() == phase)) ctx.run_one();
  ASSERT_FALSE(ended);
  auto packstore = store->packstore(kTwoPackfileGroup);
  // Getting the lock at once shows that the waiting task does not hold it. Holding it from here on
  // makes the task's clean-up wait when it puts the candidates back.
  auto busy = packstore->packfiles_lock.try_lock_shared();
  ASSERT_TRUE(busy);
  // The cancellation comes while both the gate and the packstore lock are blocked. Only after the
  // polls are they released, lock first, so the clean-up has to get through a real wait after the
  // task was cancelled.
  signal.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 20 && !ended; ++i) ctx.poll();
  busy.reset();
  storage::leave_payload_gate(*gate, *reader);
  ctx.run();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(thrown);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_NE(result->error().display().find("payload gate drain cancelled"), std::string::npos);
  // Packfile 1 was sealed when the setup withdrew it, so only 2 goes back.
  EXPECT_NE(std::find(packstore->writable.begin(), packstore->writable.end(), 2u), packstore->writable.end());
  EXPECT_EQ(check_items(store, live), "");
}

// Readers stamp access times and set marks under a bucket's read lock, so the
// bucket file is written with no reader inside the bucket.
TEST(CompactStoreTest, BucketFilesAreWrittenUnderTheBucketsWriteLock) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto live = two_packfiles_half_dead(store, kTwoPackfileGroup);
  std::mutex mutex;
  std::vector<bool> readable;  // whether a reader could enter, per bucket write
  {
    std::lock_guard lk(store->compaction_state().mutex);
    store->compaction_state().before_bucket_write = [&](std::uint8_t g, std::uint32_t b) {
      auto& slot = test::loaded_index_group(*store, g).slot(b);
      // A shared lock is granted only while no writer is inside. The guard is a temporary that
      // goes at the end of the statement, so the probe does not block the write that follows.
      const bool entered = slot.lock.try_lock_shared().has_value();
      std::lock_guard seen(mutex);
      readable.push_back(entered);
    };
  }
  ASSERT_EQ(run_await(compact_pass(store, 1)), "");
  {
    std::lock_guard lk(store->compaction_state().mutex);
    // The hook refers to this test's local variables, so it is taken out once the pass is over.
    store->compaction_state().before_bucket_write = nullptr;
  }
  // Without any recorded write the count of zero below would prove nothing.
  EXPECT_FALSE(readable.empty());
  EXPECT_EQ(std::count(readable.begin(), readable.end(), true), 0);
  EXPECT_EQ(check_items(store, live), "");
}

// The child flushes, compacts packfile 1 and dies before packfile 2: what it
// left on disk must serve every live payload.
const bool kDiesMidCompaction = test::run_child_role("compact-then-die", [] {
  auto store = test::open_store(fs::path(std::getenv(test::kRootVariable)), kTuning);
  // The exit codes tell the failures apart: 2 for opening, 3 for flushing, 4 when compaction never
  // came to packfile 2. The parent expects 0, which only the hook gives.
  if (!store) return 2;
  two_packfiles_half_dead(store, kTwoPackfileGroup);
  // The index has to be on disk before compaction starts, or the parent could not find the
  // payloads whatever compaction did.
  if (!run_await(store->flush_store(0, 0))) return 3;
  // `_Exit` runs no destructors and flushes no buffers, so nothing gets the chance to tidy up the
  // store on the way out.
  stop_before_packfile_two(store, [] { std::_Exit(0); });
  (void)run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr));
  return 4;  // never got to packfile 2
});

TEST(CompactStoreTest, CrashBetweenPackfilesLosesNoLivePayload) {
  testing::TempDir dir;
  test::Child child("compact-then-die", dir.path());
  ASSERT_EQ(child.wait(), 0);
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto pack_dir = index::group_directory(*store->directory(), kTwoPackfileGroup) / "pack";
  EXPECT_EQ(fs::file_size(pack_dir / "1"), 0u);  // truncated before the crash
  std::vector<Item> live;
  // The child's lists died with it. They are rebuilt from the same group, serials and even-odd
  // rule as in two_packfiles_half_dead.
  auto first = items_in_group(kTwoPackfileGroup, 1, 10);
  auto second = items_in_group(kTwoPackfileGroup, 20, 10);
  for (std::size_t i = 0; i < first.size(); ++i) live.push_back((i % 2 ? second : first)[i]);
  EXPECT_EQ(check_items(store, live), "");
  // The first check covers what the crash left behind; this pass then finishes the interrupted
  // work, and the payloads must survive that too.
  ASSERT_EQ(run_await(compact_pass(store, 1)), "");
  EXPECT_EQ(check_items(store, live), "");
}

// A step never waits for the store lock: held by another process (the
// eviction tests' "hold-store-lock" child), fresh and resumed steps both end
// with nothing to resume and leave the resume point file as it was.
TEST(CompactStoreTest, AStoreLockHeldElsewhereEndsTheStepAtOnce) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto live = two_packfiles_half_dead(store, kTwoPackfileGroup);
  ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  // Holds resume point 3, a value neither step may replace or remove.
  testing::write_file(resume_file(store), std::string("\x03\0\0\0\0\0\0\0", 8));
  const auto on_disk = packfile_bytes_on_disk(store, kTwoPackfileGroup);
  test::Child holder("hold-store-lock", dir.path());
  // The child creates a file once it has the lock. The wait ends after about 30 seconds, and the
  // assertion below then reports a child that never got there.
  for (int i = 0; i < 3000 && !fs::exists(dir.path() / "holding"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir.path() / "holding"));
  for (const std::optional<std::uint64_t> resume : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
    auto step = run_await(run_compaction_step(store, 1, resume, false, nullptr));
    ASSERT_TRUE(step.has_value()) << step.error().display();
    EXPECT_EQ(*step, std::nullopt) << resume.has_value();
    EXPECT_EQ(*run_await(store->load_compaction_resume_point()), std::optional<std::uint64_t>(3));
  }
  // Both steps had dead bytes to reclaim in this group, so an unchanged size shows that they
  // backed off before compacting.
  EXPECT_EQ(packfile_bytes_on_disk(store, kTwoPackfileGroup), on_disk);
  holder.kill_and_wait();  // reads wait for the lock
  EXPECT_EQ(check_items(store, live), "");
}

// A lock that fails (its file cannot be opened) fails the step; it is not
// taken for a store busy elsewhere.
TEST(CompactStoreTest, AFailingStoreLockFailsTheStep) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  ASSERT_EQ(run_await(put_items(store, items_in_group(0x44, 1, 3))), "");
  ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  // A store that still held its lock would have no need to open the lock file, and the broken path
  // set up below would go unnoticed.
  store_lock::release_idle_store_lock(store->store_lock());
  ASSERT_FALSE(store->store_lock()->state()->holds_lock_file());
  // Opening the lock file then meets a plain file where a folder should be.
  const auto folder = *store->directory();
  fs::remove(folder / "lock");
  testing::write_file(folder / "not-a-folder", "");
  fs::create_symlink(folder / "not-a-folder" / "lock", folder / "lock");
  auto step = run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr));
  ASSERT_FALSE(step.has_value());
  EXPECT_NE(step.error().display().find("Failed to acquire store lock"), std::string::npos) << step.error().display();
}

TEST(CompactStoreTest, DurationIsRecordedWithTheOutcome) {
  auto provider = std::make_shared<metrics::MeterProvider>();
  metrics::set_global_meter_provider(provider);
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  EXPECT_TRUE(run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr)).has_value());
  // The damaged file makes the second step fail, which supplies the unsuccessful outcome next to
  // the successful one.
  testing::write_file(*store->directory() / "info", "bad");
  EXPECT_FALSE(run_await(run_compaction_step(store, 1, std::nullopt, false, nullptr)).has_value());
  // Uninstalled before the results are read, so that later tests do not record into it. The local
  // pointer keeps the recorded data alive.
  metrics::set_global_meter_provider(nullptr);

  auto durations = provider->find(metrics::kImmutableStoreMeterName,
                                   std::string(metrics::kImmutableStoreMeterName) + ".operation_duration");
  ASSERT_TRUE(durations);
  std::set<bool> outcomes;
  for (const auto& point : durations->points) {
    bool compact = false;
    std::optional<bool> success;
    for (const auto& kv : point.attributes) {
      if (kv.key == "context") compact = std::get<std::string>(kv.value) == "compact";
      if (kv.key == "success") success = std::get<bool>(kv.value);
    }
    // Points of other operations, or without a success attribute, are passed over. The set must
    // end up with both values, so each of the two steps has left a point.
    if (compact && success) outcomes.insert(*success);
  }
  EXPECT_EQ(outcomes, (std::set<bool>{false, true}));
}

// Several tasks put, read and drop payloads on two threads while compaction
// runs pass after pass with the smallest threshold.
// A put whose check failed is undone after compaction emptied the packfile
// of the entry it replaced: that location is not restored.
TEST(CompactStoreTest, UndoneWriteNeverRestoresALocationCompactionEmptied) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  const auto payload = payload_of(4242, 3000);
  storage::Address address{};
  // The address hash is taken from the payload itself, so the group is whatever its first byte
  // says and has to be read from there.
  address.hash = test::blake3_of(payload);
  address.tail[0] = 0x7a;
  const std::uint8_t g = address.hash[0];
  ASSERT_TRUE(run_await(store->put_fragment({}, address, test::plain_header(payload.size()), payload, false)));
  auto first = run_await(find_entry(store, {}, address, false));
  ASSERT_TRUE(first.has_value());
  // A copy of the entry's data with its first location, the one the undo further down must not
  // bring back.
  const auto before = first->data;
  // The forced rewrite lands in another packfile; nothing points into the first one then.
  ASSERT_TRUE(run_await(stop_writes(store, g, before.pack_file)));
  ASSERT_TRUE(run_await(store->put_fragment({}, address, test::plain_header(payload.size()), payload, true)));
  auto second = run_await(find_entry(store, {}, address, false));
  ASSERT_TRUE(second.has_value());
  const auto now = second->data;
  ASSERT_NE(now.pack_file, before.pack_file);
  // The first packfile now holds only dead bytes and is emptied. The second has none and is no
  // candidate, so `now` still gives the entry's true location.
  ASSERT_EQ(run_await(compact_pass(store, 1)), "");

  // Built by hand in the form a put would keep for its undo: the partition, tail and data of the
  // entry it replaced.
  std::vector<PriorEntry> priors{{storage::Partition{}, address.tail, before}};
  // Everything is passed as a parameter, because a coroutine keeps its parameters in its own frame
  // while captures would stay in the temporary closure.
  run_await([](LocalStoreRef s, storage::Address a, std::vector<PriorEntry> p, storage::ImmutableData at) -> asio::awaitable<bool> {
    co_await undo_index_step(std::move(s), a, std::move(p), at.pack_file, at.pack_offset);
    co_return true;
  }(store, address, priors, now));
  auto got = run_await(store->get_fragment({}, address));
  ASSERT_FALSE(got.has_value());
  // The undo removes the entry instead of pointing it back at the emptied packfile, so even the
  // address is unknown afterwards.
  EXPECT_EQ(got.error().kind(), error_set::KindId::AddressNotFound) << got.error().display();
}

TEST(CompactStoreTest, ConcurrentCompactionNeverLosesALivePayload) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(store);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  // Stays below 1000, the distance between the writers' serial ranges, so no two writers produce
  // the same item.
  constexpr int kMaxPerWriter = 900;
  const std::uint8_t groups[] = {0x21, 0x22, 0x23};

  std::mutex mutex;  // guards written, dead
  std::vector<Item> written;
  std::set<std::uint32_t> dead;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::atomic<int> passes{0};
  std::string first_failure;
  auto fail = [&](std::string what) {
    std::lock_guard lk(mutex);
    if (failures.fetch_add(1) == 0) first_failure = std::move(what);
  };

  asio::io_context ctx;
  // Writers go on until compaction has run beside them at least twice.
  auto writer = [&](int w) -> asio::awaitable<void> {
    for (int i = 0; i < kMaxPerWriter && (i < kPerWriter || passes.load() < 2); ++i) {
      const std::uint32_t serial = static_cast<std::uint32_t>(w * 1000 + i + 1);
      // The writers share three groups, so their puts land in the very packfiles that are being
      // compacted.
      const std::uint8_t g = groups[i % 3];
      Item item{address_of(g, static_cast<std::uint8_t>(serial * 31), serial), serial, 300 + serial * 53 % 2500, 0};
      std::vector<Item> one{item};
      auto put = co_await put_items(store, one);
      if (!put.empty()) fail("put: " + put);
      {
        std::lock_guard lk(mutex);
        // Added after the put has returned, so the readers and the dropper do not pick an item
        // that is still being stored.
        written.push_back(item);
      }
      const base::CancelToken never;
      co_await base::sleep_for(std::chrono::milliseconds(1), never);
    }
    writers_left.fetch_sub(1);
  };
  auto reader = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (writers_left.load() > 0 || passes.load() < 2) {
      std::optional<Item> pick;
      {
        std::lock_guard lk(mutex);
        // The item is copied out under the lock, since a writer may grow the vector while this
        // reader waits for its get.
        if (!written.empty()) pick = written[random() % written.size()];
      }
      if (!pick) {
        const base::CancelToken never;
        co_await base::sleep_for(std::chrono::milliseconds(1), never);
        continue;
      }
      const storage::Partition partition{};
      auto got = co_await store->get_fragment(partition, pick->address);
      std::lock_guard lk(mutex);
      // The dropper enters a serial here before it touches the payload, so a get that missed
      // because of a drop finds the serial listed by now.
      if (dead.count(pick->serial) != 0) continue;  // dropped meanwhile
      if (!got)
        fail("get " + std::to_string(pick->serial) + ": " + got.error().display());
      else if (got->payload != payload_of(pick->serial, pick->size))
        fail("get " + std::to_string(pick->serial) + " returned other bytes");
    }
  };
  // Every third payload loses its copy soon after it was written, and every
  // fifth of the others is obliterated.
  auto dropper = [&]() -> asio::awaitable<void> {
    std::size_t seen = 0;
    for (;;) {
      // Read before the list is scanned. A writer counts itself out after its last item is in the
      // list, so if none was left here, a scan that finds nothing has seen everything.
      const bool writing = writers_left.load() > 0;
      std::optional<Item> pick;
      {
        std::lock_guard lk(mutex);
        for (; seen < written.size() && !pick; ++seen)
          if ((written[seen].serial % 3 == 0 || written[seen].serial % 5 == 0) &&
              dead.insert(written[seen].serial).second)
            pick = written[seen];
      }
      // Tested first, so serial 15 loses its copy, serial 10 is obliterated and serial 7 is left
      // alone.
      if (pick && pick->serial % 3 == 0) {
        const bool unlinked = co_await unlink_payload(store, pick->address);
        if (!unlinked) fail("unlink " + std::to_string(pick->serial));
        continue;
      }
      if (pick) {
        const storage::Partition partition{};
        const ObliterateOptions options;
        auto gone = co_await store->obliterate(partition, pick->address, options);
        if (!gone) fail("obliterate " + std::to_string(pick->serial) + ": " + gone.error().display());
        continue;
      }
      if (!writing) break;
      const base::CancelToken never;
      co_await base::sleep_for(std::chrono::milliseconds(1), never);
    }
  };
  auto freed = std::make_shared<FreedBytes>();
  auto compactor = [&]() -> asio::awaitable<void> {
    while (writers_left.load() > 0 || passes.load() < 2) {
      auto pass = co_await compact_pass(store, 1, freed);
      if (!pass.empty()) fail("compaction: " + pass);
      // Counted even after a failed pass; the writers and readers wait for two passes and would
      // otherwise keep going.
      passes.fetch_add(1);
    }
  };
  auto report = [&](const char* who) {
    return [&fail, who](std::exception_ptr e) {
      if (e) fail(std::string(who) + " threw");
    };
  };
  for (int w = 0; w < kWriters; ++w) asio::co_spawn(ctx, writer(w), report("writer"));
  for (unsigned r = 0; r < 2; ++r) asio::co_spawn(ctx, reader(r + 1), report("reader"));
  asio::co_spawn(ctx, dropper(), report("dropper"));
  asio::co_spawn(ctx, compactor(), report("compactor"));
  // Two threads run the same context, so the coroutines can truly overlap. This is why the shared
  // lists have a mutex and the counters are atomic.
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();

  ASSERT_EQ(failures.load(), 0) << first_failure;
  ASSERT_GE(written.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  ASSERT_FALSE(dead.empty());
  std::vector<Item> live;
  std::uint64_t live_bytes = 0;
  for (const auto& item : written)
    if (dead.count(item.serial) == 0) {
      live.push_back(item);
      live_bytes += item.size;
    }
  ASSERT_EQ(run_await(compact_pass(store, 1, freed)), "");
  EXPECT_GT(freed->total.load(), 0u);
  EXPECT_EQ(check_items(store, live), "");
  // A lower bound only, because dead bytes below ten percent are not worth a compaction and may
  // stay.
  EXPECT_GE(run_await(measure_store_size(store)), live_bytes);
  ASSERT_TRUE(run_await(store->flush_store(0, 0)).has_value());
  store.reset();
  auto reopened = test::open_store(dir.path(), kTuning);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(check_items(reopened, live), "");
}

}  // namespace
}  // namespace vossel::store
