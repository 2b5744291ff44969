// Obliteration: tombstones, shared and unshared payloads, fragment lists,
// durability across reopening, the compaction permit and the duration metric.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "obliterate_test_support.hpp"
#include "vossel/metrics/recorder.hpp"
#include "vossel/store/evict_oldest.hpp"
#include "vossel/store/obliterate.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;
using namespace test;

// Reads straight from the packfile, past the store, so a test sees what is on disk and not what
// the store would answer. The vector is cut to the bytes really read. A file that is missing or
// too short therefore gives a shorter vector, which fails a comparison with the expected payload
// or with zeros instead of matching by accident.
std::vector<std::uint8_t> packfile_bytes(const fs::path& path, std::uint32_t offset, std::uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::vector<std::uint8_t> out(size);
  in.read(reinterpret_cast<char*>(out.data()), size);
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Only a successful lookup that matches nothing counts as absent; a failed lookup returns false,
// so an error can't pass for a tombstone. An obliterated entry also reads as MatchNone here,
// although it is still in its bucket, where entry_data can find it.
bool absent(const LocalStoreRef& store, storage::Partition p, storage::Address a) {
  auto meta = run_await(store->read_metadata(p, a));
  return meta && meta->level == storage::MatchLevel::MatchNone;
}

// One payload stored alone in a store on disk and flushed into a packfile.
struct Flushed {
  LocalStoreRef store;
  std::vector<std::uint8_t> payload;
  storage::Address address;
  // A copy taken before the obliteration. The tombstone replaces the entry's own data, so this is
  // what still tells a test where the bytes were.
  storage::ImmutableData location;
  fs::path pack;
};

// Returns void and fills `out` because the ASSERT macros leave the function with a plain return.
// Such a return ends only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
// as well. The entry goes into the zero partition, and the tests look it up there.
void store_flushed(const fs::path& root, std::uint32_t seed, std::size_t size, Flushed& out) {
  out.store = open_store(root);
  ASSERT_TRUE(out.store);
  out.payload = payload_of(seed, size);
  out.address = content_address(out.payload);
  ASSERT_EQ(put_plain(out.store, {}, out.address, out.payload), "");
  ASSERT_TRUE(run_await(out.store->flush_store(0, 0)));
  auto location = entry_data(out.store, {}, out.address);
  // A pack_file of 0 means there is no packfile to look into, so the tests that compare raw bytes
  // can't go on without this check.
  ASSERT_TRUE(location && location->pack_file != 0);
  out.location = *location;
  // The first hash byte picks the group and so the folder: 0x3c gives "3c".
  out.pack = packfile_path(root, out.address.hash[0], location->pack_file);
}

// The same address is put under two partitions, which gives two entries over one payload.
// Obliterating the first may only hide that entry, since the second still needs the bytes.
// Obliterating the second leaves no live entry of the hash, and only then are the bytes
// overwritten.
TEST(ObliterateTest, SharedPayloadStaysUntilItsLastEntryIsObliterated) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  const auto payload = payload_of(11, 4000);
  const auto address = content_address(payload);
  const auto p1 = partition_of(1), p2 = partition_of(2);
  ASSERT_EQ(put_plain(store, p1, address, payload), "");
  ASSERT_EQ(put_plain(store, p2, address, payload), "");
  ASSERT_TRUE(run_await(store->flush_store(0, 0)));
  // Taken from the first entry only. The raw checks below use it for both obliterations, so they
  // also depend on the two entries sharing one place in the packfile.
  const auto location = entry_data(store, p1, address);
  ASSERT_TRUE(location && location->pack_file != 0);
  const auto pack = packfile_path(dir.path(), address.hash[0], location->pack_file);

  ASSERT_TRUE(run_await(store->obliterate(p1, address, {})));
  EXPECT_TRUE(absent(store, p1, address));
  EXPECT_EQ(read_back(store, p2, address), payload);
  EXPECT_EQ(packfile_bytes(pack, location->pack_offset, 4000), payload);

  ASSERT_TRUE(run_await(store->obliterate(p2, address, {})));
  EXPECT_TRUE(absent(store, p2, address));
  // The range is zeroed in place: the file still has 4000 readable bytes at the old offset. Had it
  // been truncated there, the read would come back shorter and the comparison would fail.
  EXPECT_EQ(packfile_bytes(pack, location->pack_offset, 4000), std::vector<std::uint8_t>(4000, 0));

  // The unshared case made its tombstone durable itself: no flush here.
  store.reset();
  // The first store is released before this, so the new one has to learn of the tombstone from
  // disk and not from memory.
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(absent(reopened, p2, address));
  EXPECT_FALSE(read_back(reopened, p2, address));
  // Eviction never drops a tombstone, so it cannot bring the address back.
  EXPECT_EQ(run_await(evict_oldest_entries(reopened, 0, true, nullptr)), 0u);
  // The lookup inside entry_data goes to the bucket itself, so it finds the tombstone that
  // read_metadata reports as no match. This tells a kept tombstone from an entry that was dropped,
  // which absent() alone can't do.
  const auto tomb = entry_data(reopened, p2, address);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->flags, storage::kFlagObliterated);
  EXPECT_TRUE(absent(reopened, p2, address));
}

// Obliteration can be repeated: a second call on a tombstone succeeds and only logs that there was
// nothing left to do. The fragment list test relies on this when it runs again over a child that
// is already gone.
TEST(ObliterateTest, SecondObliterationLogsAndSucceeds) {
  LogCapture log{base::kLogInfo};
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto payload = payload_of(12, 300);
  const auto address = content_address(payload);
  ASSERT_EQ(put_plain(store, {}, address, payload), "");
  ASSERT_TRUE(run_await(store->obliterate({}, address, {})));
  // Checked between the two calls, so the message found later must come from the second one.
  EXPECT_FALSE(log.contains("already obliterated"));
  ASSERT_TRUE(run_await(store->obliterate({}, address, {})));
  EXPECT_TRUE(log.contains("4 Address " + storage::address_text(address) + " already obliterated"));
  EXPECT_TRUE(log.contains("Lookup match for " + storage::address_text(address) + ": MatchFull"));
  EXPECT_FALSE(read_back(store, {}, address));
}

// Obliteration needs partition, hash and tail to match together. Each case changes one of the
// three and expects AddressNotFound, with the stored payload still readable afterwards.
TEST(ObliterateTest, AddressNotStoredAtFullMatchIsNotFoundAndChangesNothing) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto payload = payload_of(13, 500);
  const auto address = content_address(payload);
  ASSERT_EQ(put_plain(store, partition_of(1), address, payload), "");
  auto other_tail = address;
  // One flipped bit is enough: the default tail byte 0x7a becomes 0x7b while the hash stays equal,
  // so this address matches the stored entry in all but its tail.
  other_tail.tail[0] ^= 1;
  auto other_hash = address;
  // The last hash byte is changed, not the first, so the lookup still goes to the same group as
  // the stored entry.
  other_hash.hash[31] ^= 1;
  const struct {
    const char* name;
    storage::Partition partition;
    storage::Address address;
  } cases[] = {
      {"other partition", partition_of(2), address},
      {"other tail", partition_of(1), other_tail},
      {"absent hash", partition_of(1), other_hash},
  };
  for (const auto& c : cases) {
    auto done = run_await(store->obliterate(c.partition, c.address, {}));
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().is<error_set::AddressNotFound>()) << c.name << ": " << done.error().display();
    EXPECT_EQ(read_back(store, partition_of(1), address), payload) << c.name;
  }
}

// Children are obliterated in list order and the list itself last. A failure midway therefore
// leaves the list readable, and the same call can be made again once the cause is gone.
TEST(ObliterateTest, FragmentListTakesItsChildrenAndAFailingChildStopsIt) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  std::vector<std::vector<std::uint8_t>> children;
  std::vector<std::uint8_t> list;
  for (std::uint32_t i = 0; i < 3; ++i) {
    children.push_back(payload_of(100 + i, 1000));
    const auto hash = blake3_of(children.back());
    list.insert(list.end(), hash.begin(), hash.end());
    // Each record is the child's 32 hash bytes followed by its offset as eight bytes, lowest
    // first, 40 in all. Child 1 has offset 1000, or 0x03e8, written as e8 03 and six zeros; three
    // records make a list of 120 bytes.
    for (int k = 0; k < 8; ++k) list.push_back(static_cast<std::uint8_t>((std::uint64_t{i} * 1000) >> (8 * k)));
  }
  const auto list_address = content_address(list);
  // A record holds no partition and no tail, so the children are stored in the list's partition
  // and with the same default tail as the list.
  const auto child = [&](std::size_t i) { return content_address(children[i]); };
  ASSERT_EQ(put_plain(store, {}, child(0), children[0]), "");
  // Child 1 is left out, so the obliteration meets a missing child between two stored ones.
  ASSERT_EQ(put_plain(store, {}, child(2), children[2]), "");
  storage::Fragment header{storage::kFragmentFlagFragmented, static_cast<std::uint32_t>(list.size()), 3000};
  ASSERT_TRUE(run_await(store->put_fragment({}, list_address, header, list, false)));

  auto failed = run_await(store->obliterate({}, list_address, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::AddressNotFound>());
  const auto contexts = contexts_of(failed.error());
  EXPECT_NE(std::find(contexts.begin(), contexts.end(),
                      "Failed to obliterate immutable " + storage::address_text(list_address) + "."),
            contexts.end());
  // These three reads fix the order of work: child 0 was taken before the failure, child 2 after
  // it was never reached, and the list outlived its failed child.
  EXPECT_FALSE(read_back(store, {}, child(0)));
  EXPECT_EQ(read_back(store, {}, child(2)), children[2]);
  EXPECT_EQ(read_back(store, {}, list_address), list);

  ASSERT_EQ(put_plain(store, {}, child(1), children[1]), "");
  // Child 0 is a tombstone by now, which counts as done, so this second run gets past it to
  // children 1 and 2 and then to the list.
  ASSERT_TRUE(run_await(store->obliterate({}, list_address, {})));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(absent(store, {}, child(i))) << i;
  EXPECT_TRUE(absent(store, {}, list_address));
}

// The list has to be read before anything is obliterated, since it names the children. When that
// read fails, the call must stop with the child untouched and the error must name both the read
// and the list.
TEST(ObliterateTest, UnreadableFragmentListNamesTheReadAndTheList) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto child = payload_of(19, 200);
  const auto child_address = content_address(child);
  ASSERT_EQ(put_plain(store, {}, child_address, child), "");
  std::vector<std::uint8_t> list(child_address.hash.begin(), child_address.hash.end());
  // The 32 hash bytes grow to one full record of 40; the eight added zeros are the child's offset
  // 0.
  list.resize(40, 0);
  const auto list_address = content_address(list);
  storage::Fragment header{storage::kFragmentFlagFragmented, static_cast<std::uint32_t>(list.size()), 200};
  ASSERT_TRUE(run_await(store->put_fragment({}, list_address, header, list, false)));
  // Points the list's entry at a packfile the store doesn't have. The entry is still found at a
  // full match, so the failure comes from loading the payload and not from the lookup.
  ASSERT_TRUE(edit_entry(store, {}, list_address, [](storage::ImmutableData& d) { d.pack_file = 99; }));

  auto done = run_await(store->obliterate({}, list_address, {}));
  ASSERT_FALSE(done);
  const auto contexts = contexts_of(done.error());
  const auto has = [&](const std::string& text) {
    return std::find(contexts.begin(), contexts.end(), text) != contexts.end();
  };
  EXPECT_TRUE(has("Read from packstore failed")) << done.error().display();
  EXPECT_TRUE(has("loading the fragment list of " + storage::address_text(list_address))) << done.error().display();
  EXPECT_EQ(read_back(store, {}, child_address), child);
}

// An entry whose payload nobody shares is obliterated only while compaction is held off. The
// payload is still readable after the refusal, which shows that the permit is taken before the
// entry is touched.
TEST(ObliterateTest, ClosedCompactionPermitLeavesAnUnsharedEntryAlone) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto payload = payload_of(14, 700);
  const auto address = content_address(payload);
  ASSERT_EQ(put_plain(store, {}, address, payload), "");
  store->upkeep_permits().compaction.close();
  auto done = run_await(store->obliterate({}, address, {}));
  ASSERT_FALSE(done);
  const auto contexts = contexts_of(done.error());
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "holding compaction off"), contexts.end());
  EXPECT_EQ(read_back(store, {}, address), payload);
}

// The tombstone is written before the payload is zeroed, so a failure in the second step is
// reported but doesn't bring the entry back. The address stays absent in this store and after
// reopening.
TEST(ObliterateTest, FailedSyncAfterZeroingIsAFailureAndTheTombstoneStays) {
  testing::TempDir dir;
  Flushed f;
  ASSERT_NO_FATAL_FAILURE(store_flushed(dir.path(), 17, 900, f));
  auto& store = f.store;
  const auto& address = f.address;
  const auto* location = &f.location;
  auto packstore = store->packstore(address.hash[0]);
  // Packfile ids count from 1 and the vector from 0, so id 1 is element 0. The size check keeps
  // the index below inside the vector.
  ASSERT_GE(packstore->packfiles.size(), location->pack_file);
  packstore->packfiles[location->pack_file - 1]->sync_failed.store(true);

  auto done = run_await(store->obliterate({}, address, {}));
  ASSERT_FALSE(done);
  const auto contexts = contexts_of(done.error());
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to obliterate payload from pack store."),
            contexts.end());
  EXPECT_TRUE(absent(store, {}, address));
  store.reset();
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(absent(reopened, {}, address));
}

// The tombstone only turns away new readers. One that looked the entry up earlier may still be
// copying, so zeroing has to wait until it has left the group's payload gate.
TEST(ObliterateTest, BytesAreZeroedOnlyAfterEarlierReadersLeftTheGate) {
  testing::TempDir dir;
  Flushed f;
  ASSERT_NO_FATAL_FAILURE(store_flushed(dir.path(), 18, 1500, f));
  auto& store = f.store;
  const auto& [payload, address, pack] = std::tie(f.payload, f.address, f.pack);
  const auto* location = &f.location;

  auto gate = store->payload_gate(address.hash[0]);
  const auto side = storage::enter_payload_gate(*gate);  // a reader that found the entry earlier
  // The obliteration runs on a thread of its own because it will block on the gate while this
  // thread goes on checking.
  asio::thread_pool pool(1);
  auto done = asio::co_spawn(pool, store->obliterate({}, address, {}), asio::use_future);
  // Readers arriving now find the tombstone...
  for (int i = 0; i < 6000 && !absent(store, {}, address); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends after 6000 rounds of 5 ms, about 30 seconds, so this check reports a
  // tombstone that never came. It is an EXPECT, so that the gate is still left below.
  EXPECT_TRUE(absent(store, {}, address));
  // ...while the bytes the earlier reader may still copy are intact.
  EXPECT_EQ(packfile_bytes(pack, location->pack_offset, 1500), payload);
  // Must come before done.get(): the obliteration waits for this reader, and waiting for the
  // obliteration first would never end.
  storage::leave_payload_gate(*gate, side);
  EXPECT_TRUE(done.get());
  pool.join();
  EXPECT_EQ(packfile_bytes(pack, location->pack_offset, 1500), std::vector<std::uint8_t>(1500, 0));
}

// Cancelling the wait for earlier readers ends the obliteration with an error and leaves the bytes
// as they were, since a reader may still be copying them. The tombstone is already in place and
// remains.
TEST(ObliterateTest, CancelledWaitForEarlierReadersLeavesTheBytes) {
  testing::TempDir dir;
  Flushed f;
  ASSERT_NO_FATAL_FAILURE(store_flushed(dir.path(), 20, 1200, f));
  auto& store = f.store;
  const auto& [payload, address, pack] = std::tie(f.payload, f.address, f.pack);
  const auto* location = &f.location;

  auto gate = store->payload_gate(address.hash[0]);
  const auto side = storage::enter_payload_gate(*gate);
  // Remembered before the obliteration starts, so a changed phase shows that it has reached the
  // gate.
  const auto phase = gate->phase.load();
  asio::io_context ctx;
  asio::cancellation_signal signal;
  // A caller that handles cancellation itself instead of by exceptions.
  auto values_only = [](LocalStoreRef s, storage::Address a) -> asio::awaitable<std::expected<void, storage::StoreError>> {
    // By default an awaitable throws at its next co_await once it is cancelled. With that switched
    // off, the store's own error comes back as a value, and the contexts below can be read from
    // it.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await s->obliterate({}, a, {});
  };
  auto done = asio::co_spawn(ctx, values_only(store, address),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The barrier has advanced the gate and now waits for the reader.
  ASSERT_TRUE(testing::poll_until(ctx, [&] { return gate->phase.load() != phase; }));
  // Only this thread runs the io_context, so the signal can be emitted from here without racing
  // the coroutine.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::poll_until(
      ctx, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto result = done.get();
  ASSERT_FALSE(result);
  const auto contexts = contexts_of(result.error());
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to obliterate payload from pack store."),
            contexts.end());
  EXPECT_EQ(packfile_bytes(pack, location->pack_offset, 1200), payload);
  storage::leave_payload_gate(*gate, side);
  EXPECT_TRUE(absent(store, {}, address));
}

// Cancelling while the tombstone is still waiting to be written must undo it in memory too.
// Otherwise this store would hide an entry that disk still holds as live.
TEST(ObliterateTest, CancelledPersistOfTheTombstoneRestoresTheEntry) {
  testing::TempDir dir;
  Flushed f;
  ASSERT_NO_FATAL_FAILURE(store_flushed(dir.path(), 21, 800, f));
  auto& store = f.store;
  const auto& [payload, address] = std::tie(f.payload, f.address);
  auto group = run_await(store->loaded_group(address.hash[0]));
  ASSERT_TRUE(group);
  asio::thread_pool pool(1);  // before the lock: released first, so the pool can always be joined
  // Holding the group's commit lock stops the obliteration between its change in memory and its
  // write to disk.
  auto commit = run_await(index::lock_group_commit(**group));
  ASSERT_TRUE(commit);

  asio::cancellation_signal signal;
  auto done = asio::co_spawn(pool, store->obliterate({}, address, {}),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Tombstoned in memory, the persist now waits for the group's commit lock.
  ASSERT_TRUE(testing::poll_until([&] { return absent(store, {}, address); }));
  // A cancellation signal may not be emitted while another thread works on the same coroutine. The
  // pool has one thread, so posting there runs the emit in turn with the obliteration.
  asio::post(pool, [&] { signal.emit(asio::cancellation_type::terminal); });
  // The result is only stored here. The lock must be released and the pool joined before an ASSERT
  // may leave the test.
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // If the cancellation had no effect, this lets the obliteration go on to its end, so the join
  // below can return.
  commit.reset();
  pool.join();
  ASSERT_TRUE(ended);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(read_back(store, {}, address), payload);
}

// One obliteration succeeds and one is refused by the closed permit, and each must leave its own
// duration point marked with its outcome.
TEST(ObliterateTest, DurationIsRecordedWithItsOutcome) {
  auto provider = std::make_shared<metrics::MeterProvider>();
  // Installed before the store is opened, so the store takes its instruments from this provider.
  auto previous = metrics::set_global_meter_provider(provider);
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const auto a = payload_of(15, 100), b = payload_of(16, 100);
  ASSERT_EQ(put_plain(store, {}, content_address(a), a), "");
  ASSERT_EQ(put_plain(store, {}, content_address(b), b), "");
  ASSERT_TRUE(run_await(store->obliterate({}, content_address(a), {})));
  store->upkeep_permits().compaction.close();
  ASSERT_FALSE(run_await(store->obliterate({}, content_address(b), {})));
  metrics::set_global_meter_provider(previous);

  auto histogram = provider->find("kvt.store.immutable.local", "kvt.store.immutable.local.operation_duration");
  ASSERT_TRUE(histogram);
  std::vector<bool> outcomes;
  for (const auto& point : histogram->points) {
    bool obliterate = false;
    std::optional<bool> success;
    for (const auto& kv : point.attributes) {
      if (kv.key == "context") obliterate = std::get<std::string>(kv.value) == "obliterate";
      if (kv.key == "success") success = std::get<bool>(kv.value);
    }
    // Points of other operations, such as the two puts, don't have the context "obliterate" and
    // are passed over.
    if (obliterate && success) outcomes.push_back(*success);
    EXPECT_EQ(point.count, 1u);
  }
  // Sorting puts false before true, so the comparison doesn't depend on the order of the points.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
}

// Checks payload_shared on buckets built by hand. A payload is shared if another entry of the same
// hash is anything but a pure tombstone; entries of other hashes don't count.
TEST(ObliterateTest, PayloadSharingLooksOnlyAtLiveSameHashNeighbours) {
  const auto hash_a = blake3_of(payload_of(1, 10)), hash_b = blake3_of(payload_of(2, 10));
  const auto make = [](storage::Hash32 hash, std::uint8_t partition, std::uint32_t flags) {
    storage::ImmutableStoreEntry e;
    e.address.hash = hash;
    e.partition[0] = partition;
    e.data.flags = flags;
    e.data.pack_file = flags == storage::kFlagObliterated ? 0 : 1;
    return e;
  };
  const struct {
    const char* name;
    std::vector<std::uint32_t> same_hash_flags;  // flags of the other entries of the hash
    bool shared;
  } cases[] = {
      {"alone", {}, false},
      {"only tombstones", {storage::kFlagObliterated, storage::kFlagObliterated}, false},
      {"a live neighbour", {storage::kFlagObliterated, storage::kFlagPresent}, true},
      {"a tombstone with other bits counts as live", {storage::kFlagObliterated | 1}, true},
  };
  for (const auto& c : cases) {
    index::Bucket bucket;
    bucket.loaded = true;
    // A live entry with the smaller hash, so it lands before the entry under test. In the case
    // "alone" it is the only neighbour, and the result must still be false.
    std::vector<storage::ImmutableStoreEntry> entries{make(hash_a < hash_b ? hash_a : hash_b, 0, storage::kFlagPresent)};
    const auto own_hash = hash_a < hash_b ? hash_b : hash_a;
    entries.push_back(make(own_hash, 0x10, storage::kFlagPresent));
    std::uint8_t partition = 0x20;
    // Each neighbour gets a partition of its own, 0x20, 0x21 and so on, so none is taken for an
    // entry already in the bucket.
    for (auto flags : c.same_hash_flags) entries.push_back(make(own_hash, partition++, flags));
    for (const auto& e : entries) {
      // The lookup finds no match and returns the place to insert at, which keeps the bucket in
      // the order that later lookups need.
      const auto m = index::find_in_bucket(bucket, e.address, e.partition, storage::MatchLevel::MatchFull);
      index::insert_into_bucket(bucket, m.insert_at, e);
    }
    // Looked up again, since an index into `entries` need not be the position in the bucket.
    const auto own = index::find_in_bucket(bucket, entries[1].address, entries[1].partition,
                                           storage::MatchLevel::MatchFull);
    ASSERT_EQ(own.level, storage::MatchLevel::MatchFull) << c.name;
    EXPECT_EQ(payload_shared(bucket, own.position), c.shared) << c.name;
  }
}

}  // namespace
}  // namespace vossel::store
