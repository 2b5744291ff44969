// Fragments written, flushed and read back: across processes, in memory, and
// while a fan-out moves entries between buckets.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <sys/stat.h>

#include "store_ops_support.hpp"
#include "store_test_support.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/pack/packstore_load.hpp"
#include "vossel/store/find_entry.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;
using test::address_of;
using test::payload_of;

// Carries no bytes: the payload can be rebuilt from serial and size with `payload_of`, so another
// process can check it without being sent the data.
struct RoundtripItem {
  storage::Address address;
  std::uint32_t serial;
  std::size_t size;
};

// Fragments over several groups; group 0x42 alone holds far more than the
// fan-out threshold the writer uses.
std::vector<RoundtripItem> sample_items() {
  // Serials 1 to 120 go to the four small groups, 30 each, and 121 to 420 to group 0x42.
  // Multiplying the serial by an odd number and keeping the low byte spreads the second hash byte,
  // so that a fan-out has entries to distribute. Sizes vary too: serial 1 gets 98 bytes.
  std::vector<RoundtripItem> out;
  std::uint32_t serial = 1;
  for (std::uint8_t g : {0x00, 0x11, 0xab, 0xff})
    for (int i = 0; i < 30; ++i, ++serial)
      out.push_back({address_of(g, static_cast<std::uint8_t>(serial * 37), serial), serial, 1 + serial * 97 % 4000});
  for (int i = 0; i < 300; ++i, ++serial)
    out.push_back({address_of(0x42, static_cast<std::uint8_t>(serial * 53), serial), serial, 1 + serial * 31 % 9000});
  return out;
}

// Limits low enough that the flushes below split a group of 200 or 300 entries, while one of 5
// keeps its single bucket.
constexpr TuningRecord kSmallFanOut{5, 70, 70, 8, 1, 8};

// Puts the items one after another and returns the text of the first error, or an empty string
// when all went in. Store and items are taken by value so that the coroutine's frame keeps them
// alive while it is suspended.
asio::awaitable<std::string> put_all(LocalStoreRef store, std::vector<RoundtripItem> items) {
  for (const auto& item : items) {
    auto payload = payload_of(item.serial, item.size);
    const auto header = test::plain_header(item.size);
    const storage::Partition partition{};
    auto put = co_await store->put_fragment(partition, item.address, header, std::move(payload), false);
    if (!put) co_return put.error().display();
  }
  co_return std::string();
}

// The writing process of the next test. Each step that can fail returns its own code, so the exit
// status the parent sees tells whether opening, putting or flushing went wrong.
const bool kWriter = test::run_child_role("put-many", [] {
  auto store = test::open_store(fs::path(std::getenv(test::kRootVariable)), kSmallFanOut);
  if (!store) return 2;
  if (!testing::run_await(put_all(store, sample_items())).empty()) return 3;
  if (!testing::run_await(store->flush_store(0, 0))) return 4;
  return 0;
});

// The parent opens the directory only after the writer has exited, so whatever it reads must have
// come from the files. `sample_items` is deterministic, which lets both processes build the same
// 420 items independently.
TEST(StoreRoundTripTest, FlushedFragmentsReadBackExactlyInAnotherProcess) {
  testing::TempDir dir;
  test::Child writer("put-many", dir.path());
  ASSERT_EQ(writer.wait(), 0);
  auto store = test::open_store(dir.path(), kSmallFanOut);
  ASSERT_TRUE(store);
  EXPECT_GT(test::loaded_index_group(*store, 0x42).bucket_count.load(), 1u);  // the fan-out reached the disk
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(0));  // nothing loaded yet
  ASSERT_TRUE(run_await(store->load_index()).has_value());
  EXPECT_TRUE(store->index_loaded());
  // Before the load the count covered nothing in memory; now it must reach the full 420.
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(sample_items().size()));
  for (const auto& item : sample_items()) {
    auto got = run_await(store->get_fragment({}, item.address));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->payload, payload_of(item.serial, item.size)) << item.serial;
    EXPECT_EQ(got->header.size_content, item.size);
    EXPECT_EQ(got->header.flags, storage::kFlagPresent);
  }
}

// Names in a group folder other than its level and bucket files: leftovers
// of a commit that did not finish.
std::vector<std::string> roundtrip_leftovers(const fs::path& group_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(group_dir)) {
    const std::string name = e.path().filename().string();
    // Bucket files are "index_" plus two characters, 8 in all. The exact length matters: a name
    // such as "index_00.tmp" has the same prefix but 12 characters, and is reported as a leftover.
    if (name == "level" || name == "pack" || (name.size() == 8 && name.rfind("index_", 0) == 0)) continue;
    out.push_back(name);
  }
  return out;
}

TEST(StoreRoundTripTest, FirstFlushLeavesEachGroupWithItsLevelAndBuckets) {
  testing::TempDir dir;
  // Group 0x11 below the threshold, group 0x42 far above it.
  std::vector<RoundtripItem> items;
  // Five entries stay below the threshold; the loop after this one adds the 300 of group 0x42.
  for (std::uint32_t serial = 1; serial <= 5; ++serial)
    items.push_back({address_of(0x11, static_cast<std::uint8_t>(serial * 37), serial), serial, 100 * serial});
  for (const auto& item : sample_items())
    if (item.address.hash[0] == 0x42) items.push_back(item);
  {
    auto store = test::open_store(dir.path(), kSmallFanOut);
    ASSERT_TRUE(store);
    ASSERT_EQ(run_await(put_all(store, items)), "");
    ASSERT_TRUE(run_await(store->flush_store(0, 0)).has_value());
    // 0x11 stays at one bucket; 0x42 fans out in its first commit.
    for (std::uint8_t g : {0x11, 0x42}) {
      const fs::path group_dir = index::group_directory(dir.path() / "immutable", g);
      const auto count = test::loaded_index_group(*store, g).bucket_count.load();
      // Compares two truths at once: 0x11 must have exactly one bucket, and 0x42 must not.
      EXPECT_EQ(g == 0x11, count == 1) << int(g);
      // The count in use and the count on disk must agree once the flush is done; the level file
      // is checked against the same number next.
      EXPECT_EQ(test::loaded_index_group(*store, g).committed_bucket_count.load(), count) << int(g);
      auto level = run_await(index::read_level_header(group_dir / "level"));
      ASSERT_TRUE(level.has_value()) << int(g);
      // The comparison is with an optional, so a level file that is missing fails here as well as
      // one with another number.
      EXPECT_EQ(*level, std::optional<std::uint32_t>(static_cast<std::uint32_t>(count))) << int(g);
      EXPECT_TRUE(fs::exists(group_dir / index::bucket_file_name(0))) << int(g);
      EXPECT_EQ(roundtrip_leftovers(group_dir), std::vector<std::string>()) << int(g);
    }
  }
  // The first store went out of scope with the block above, so these reads rely on what the flush
  // wrote.
  auto reopened = test::open_store(dir.path(), kSmallFanOut);
  ASSERT_TRUE(reopened);
  for (const auto& item : items) {
    auto got = run_await(reopened->get_fragment({}, item.address));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->payload, payload_of(item.serial, item.size)) << item.serial;
  }
}

TEST(StoreRoundTripTest, MemoryStoreServesWhatWasPut) {
  auto store = test::open_store(std::nullopt);
  ASSERT_TRUE(store);
  auto items = sample_items();
  // The first 40 items are all 30 of group 0x00 and 10 of group 0x11.
  items.resize(40);
  ASSERT_EQ(run_await(put_all(store, items)), "");
  for (const auto& item : items) {
    auto got = run_await(store->get_fragment({}, item.address));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->payload, payload_of(item.serial, item.size));
    auto meta = run_await(store->read_metadata({}, item.address));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->level, storage::MatchLevel::MatchFull);
    // The header comes back as it was put, with the present bit added by the store.
    EXPECT_EQ(meta->header, (storage::Fragment{storage::kFlagPresent, static_cast<std::uint32_t>(item.size), item.size}));
  }
  EXPECT_TRUE(run_await(store->flush_store(0, 0)).has_value());  // nothing to write without a directory
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(40));
}

TEST(StoreRoundTripTest, TombstoneReadsAsAbsent) {
  auto store = test::open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto address = address_of(7, 1, 1);
  ASSERT_TRUE(run_await(store->put_fragment({}, address, test::plain_header(10), payload_of(1, 10), false)).has_value());
  {
    auto held = run_await(lock_bucket_for_write(store, address.hash));
    ASSERT_TRUE(held.has_value());
    auto& bucket = held->slot->bucket;
    auto match = index::find_in_bucket(bucket, address, {}, storage::MatchLevel::MatchFull);
    ASSERT_EQ(match.level, storage::MatchLevel::MatchFull);
    auto data = index::entry_at(bucket, match.position).data;
    // Only the flag is added; the record in the bucket keeps its location and sizes. The lookup
    // below must hide them.
    data.flags |= storage::kFlagObliterated;
    index::set_entry_data(bucket, match.position, data);
  }
  auto found = run_await(find_entry(store, {}, address, false));
  ASSERT_TRUE(found.has_value());
  // `find_entry` still reports the tombstone as a full match, but with every field except the flag
  // blanked. The calls further down turn it into an absence, so code that uses `find_entry`
  // directly has to test the flag itself.
  EXPECT_EQ(found->level, storage::MatchLevel::MatchFull);
  storage::ImmutableData tomb;
  tomb.flags = storage::kFlagObliterated;
  EXPECT_EQ(found->data, tomb);
  auto got = run_await(store->get_fragment({}, address));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), error_set::KindId::AddressNotFound);
  auto meta = run_await(store->read_metadata({}, address));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->level, storage::MatchLevel::MatchNone);
  auto resolved = run_await(store->resolve_addresses({}, {address}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ((*resolved)[0].level, storage::MatchLevel::MatchNone);
  EXPECT_FALSE((*resolved)[0].payload_present);
  // A put without payload of a tombstone has nothing to serve.
  auto header_only = run_await(store->put_fragment({}, address, test::plain_header(10), std::nullopt, false));
  // On an unknown address a put without bytes is accepted and leaves a header-only entry. On a
  // tombstone it is refused, and the entry stays obliterated.
  ASSERT_FALSE(header_only.has_value());
  EXPECT_EQ(header_only.error().kind(), error_set::KindId::PayloadNotFound);
  // New bytes bring the fragment back.
  ASSERT_TRUE(run_await(store->put_fragment({}, address, test::plain_header(10), payload_of(1, 10), false)).has_value());
  auto again = run_await(store->get_fragment({}, address));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->payload, payload_of(1, 10));
  // The obliterated bit is gone, so the new put replaced the old flags and did not merge with
  // them.
  EXPECT_EQ(again->header.flags, storage::kFlagPresent);
}

// Looks up the items over and over until told to stop, counting errors and anything short of a
// full match as misses. The do-while guarantees one complete pass even if the flush ends first.
// The pointers refer to locals of the test, which outlive the `ctx.run()` that drives this
// coroutine.
asio::awaitable<void> lookups_until(LocalStoreRef store, std::vector<RoundtripItem> items, const bool* stop, int* misses,
                                    int* rounds) {
  do {
    for (const auto& item : items) {
      auto found = co_await find_entry(store, {}, item.address, false);
      if (!found || found->level != storage::MatchLevel::MatchFull) ++*misses;
      // Lookups of loaded buckets never suspend; let the flush run between them.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    ++*rounds;
  } while (!*stop);
}

// Sets `stop` after a failed flush too; otherwise the lookups would go on without end and
// `ctx.run()` would not return.
asio::awaitable<void> flush_then_stop(LocalStoreRef store, bool* stop, bool* ok) {
  auto flushed = co_await store->flush_store(0, 0);
  *ok = flushed.has_value();
  *stop = true;
}

TEST(StoreRoundTripTest, LookupsRacingAFanOutFindTheirEntries) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path(), kSmallFanOut);
  ASSERT_TRUE(store);
  std::vector<RoundtripItem> items;
  for (std::uint32_t s = 1; s <= 200; ++s) items.push_back({address_of(0x05, static_cast<std::uint8_t>(s * 7), s), s, 64});
  ASSERT_EQ(run_await(put_all(store, items)), "");
  // The puts alone did not split the bucket, so the fan-out has to happen during the flush, while
  // the lookups run.
  ASSERT_EQ(test::loaded_index_group(*store, 0x05).bucket_count.load(), 1u);
  // One thread runs both coroutines, so they interleave only where they suspend, and the plain
  // bools and counters need no synchronisation.
  asio::io_context ctx;
  bool stop = false;
  bool ok = false;
  int misses = 0;
  int rounds = 0;
  asio::co_spawn(ctx, lookups_until(store, items, &stop, &misses, &rounds), asio::detached);
  asio::co_spawn(ctx, flush_then_stop(store, &stop, &ok), asio::detached);
  ctx.run();
  EXPECT_TRUE(ok);
  EXPECT_EQ(misses, 0);
  EXPECT_GE(rounds, 1);
  // Shows that a fan-out really took place; without it zero misses would prove nothing.
  EXPECT_GT(test::loaded_index_group(*store, 0x05).bucket_count.load(), 1u);
  for (const auto& item : items) {
    auto got = run_await(store->get_fragment({}, item.address));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, payload_of(item.serial, item.size));
  }
}


using FoundResult = std::expected<FoundEntry, storage::StoreError>;

// Holds the bucket's read lock until the lookup waits to load the bucket,
// then resets the group's packstore as a reload does and lets the lookup go.
asio::awaitable<void> reset_under_a_waiting_lookup(LocalStoreRef store, storage::Address address,
                                                   std::optional<FoundResult>& result, bool& lookup_waited) {
  auto executor = co_await asio::this_coro::executor;
  // Gets the group first, because the bucket a hash belongs to depends on the group's current
  // bucket count.
  auto& group = **co_await store->loaded_group(address.hash[0]);
  auto& slot = group.slot(index::bucket_of(address.hash, group.bucket_count.load()));
  // Being shared, this lock still lets the lookup inspect the bucket, but it blocks the exclusive
  // lock needed to load it. The lookup is thus stopped exactly between loading the packstore and
  // loading the bucket.
  auto held = co_await slot.lock.lock_shared();
  asio::co_spawn(executor, find_entry(store, {}, address, false),
                 [&result](std::exception_ptr, FoundResult found) { result = std::move(found); });
  // A queued writer bars new readers: that is the lookup waiting to load.
  // The lookup first loads the packstore on the I/O threads, which may take
  // a while on a loaded machine: looked at every millisecond, up to 20 s.
  asio::steady_timer tick(executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time limit keeps a lookup that does not reach the lock from hanging the test; the caller
  // then fails on `lookup_waited`.
  while (!lookup_waited && std::chrono::steady_clock::now() < give_up) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
    // This coroutine's own lock is shared and would not stop another reader, so a refusal means
    // that a writer is queued. A guard obtained by the attempt is dropped at once, before it could
    // hold the lookup back.
    lookup_waited = !slot.lock.try_lock_shared().has_value();
  }
  auto reset = co_await pack::reset_packstore(store->packstore(address.hash[0]));
  if (!reset) ADD_FAILURE() << reset.error().display();
  // Released only after the reset, so the lookup continues with a packstore that was emptied
  // behind its back and has to load it again.
  held.reset();
}

TEST(StoreRoundTripTest, LookupWhosePackstoreIsResetBeforeItsBucketLoadLoadsItAgain) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path());
  ASSERT_TRUE(store);
  const auto address = address_of(0x21, 0x40, 1);
  ASSERT_TRUE(run_await(store->put_fragment({}, address, test::plain_header(30), payload_of(1, 30), false)));
  // The entry must be on disk, because the reload that follows drops what is in memory.
  ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  // As after another process changed the store: buckets empty, packstore unread.
  ASSERT_TRUE(run_await(reload_local_immutable_store(store)));
  asio::io_context ctx;
  std::optional<FoundResult> result;
  bool lookup_waited = false;
  asio::co_spawn(ctx, reset_under_a_waiting_lookup(store, address, result, lookup_waited), asio::detached);
  ctx.run();
  // Confirms that the reset hit a waiting lookup; a result obtained without that would not have
  // tested the case.
  EXPECT_TRUE(lookup_waited);
  // An empty optional means that the lookup did not finish, which is a different failure from the
  // error checked next.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().display();
  EXPECT_EQ((*result)->level, storage::MatchLevel::MatchFull);
  auto got = run_await(store->get_fragment({}, address));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->payload, payload_of(1, 30));
}


// The file behind a path: its inode and size.
std::pair<ino_t, off_t> file_identity(const fs::path& path) {
  // A path that cannot be examined gives size -1, which fails the caller's check for a size above
  // 0.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, st.st_size};
}

struct FlushOptionsCase {
  std::uint8_t durable;
  std::uint8_t in_place;
  bool same_file;  // written into the existing file rather than replacing it
};

// Runs all four combinations of the two options. The expected outcome follows `in_place` alone;
// `durable` must not change whether the file is replaced.
TEST(StoreRoundTripTest, FlushWritesBucketsInPlaceOnlyWhenAsked) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path());
  ASSERT_TRUE(store);
  constexpr std::uint8_t g = 0x21;
  // No background write-back: only the flushes below write the bucket.
  store->writer_scheduled(g).store(true);
  const fs::path bucket = index::group_directory(dir.path() / "immutable", g) / index::bucket_file_name(0);
  std::vector<RoundtripItem> items;
  // Adds one more 100-byte item under the next serial and returns the error text of its put. Each
  // round needs a new entry, since the bucket has to change for the flush to write it and for the
  // file to grow.
  auto put_next = [&] {
    const auto serial = static_cast<std::uint32_t>(items.size() + 1);
    items.push_back({address_of(g, static_cast<std::uint8_t>(serial), serial), serial, 100});
    return run_await(put_all(store, {items.back()}));
  };
  ASSERT_EQ(put_next(), "");
  ASSERT_TRUE(run_await(store->flush_store(1, 0)).has_value());  // the group's first level
  const FlushOptionsCase cases[] = {{0, 1, true}, {1, 1, true}, {1, 0, false}, {0, 0, false}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.durable) + "," + std::to_string(c.in_place);
    // Taken before the put, so that the growth and the inode are compared across exactly one
    // flush.
    const auto before = file_identity(bucket);
    ASSERT_GT(before.second, 0) << name;
    ASSERT_EQ(put_next(), "") << name;
    ASSERT_TRUE(run_await(store->flush_store(c.durable, c.in_place)).has_value()) << name;
    const auto after = file_identity(bucket);
    EXPECT_GT(after.second, before.second) << name;  // the new entry reached the file
    // Writing in place keeps the inode. A replacement is written beside the old file and renamed
    // over it; as both exist at once, the new one must have another inode.
    EXPECT_EQ(after.first == before.first, c.same_file) << name;
    EXPECT_FALSE(fs::exists(bucket.native() + ".tmp")) << name;
  }
  // Lets go of the store before the same directory is opened again, so the items are read from the
  // files left by the mixed flushes.
  store.reset();
  auto reopened = test::open_store(dir.path());
  ASSERT_TRUE(reopened);
  for (const auto& item : items) {
    auto got = run_await(reopened->get_fragment({}, item.address));
    ASSERT_TRUE(got.has_value()) << item.serial << ": " << got.error().display();
    EXPECT_EQ(got->payload, payload_of(item.serial, item.size)) << item.serial;
  }
}

}  // namespace
}  // namespace vossel::store
