// What a put does to the index and the packfiles, and what the reads then serve.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "store_ops_support.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/pack/packstore.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/store/find_entry.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

using testing::run_await;
using test::address_of;
using test::payload_of;

const storage::Partition kP1{1};
const storage::Partition kP2{2};

// Sums the lengths of the group's packfiles. Tests compare the sum before and after a put: an
// unchanged total shows that no payload was appended.
std::uint64_t packed_bytes(const LocalStoreRef& store, std::uint8_t g) {
  std::uint64_t total = 0;
  for (const auto& s : pack::packfile_states_now(*store->packstore(g))) total += s.length;
  return total;
}

// Looks the entry up and insists on a full match. These stores also accept a match by hash alone,
// so without the level check a lookup under `kP2` could return the entry of `kP1` and hide that no
// second entry was made. The checks are EXPECT because gtest's ASSERT macros need a function
// returning void.
storage::ImmutableData data_of(const LocalStoreRef& store, const storage::Partition& p, const storage::Address& a) {
  auto found = run_await(find_entry(store, p, a, false));
  EXPECT_TRUE(found.has_value());
  EXPECT_EQ(found->level, storage::MatchLevel::MatchFull);
  return found->data;
}

// Puts a fragment whose stored and content sizes are equal. `size` is separate from the payload so
// that a put without bytes can still state how large the content is. Payloads with two different
// sizes go through `put_fragment` directly.
StoreFuture<void> put(const LocalStoreRef& store, const storage::Partition& p, const storage::Address& a,
                      std::uint32_t flags, std::optional<std::vector<std::uint8_t>> payload, std::size_t size,
                      bool force = false) {
  return store->put_fragment(p, a, storage::Fragment{flags, static_cast<std::uint32_t>(size), size},
                             std::move(payload), force);
}

TEST(StorePutTest, SameHashUnderAnotherPartitionReusesTheStoredBytes) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(3, 0, 1);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(1, 100), 100)).has_value());
  const auto before = packed_bytes(store, 3);
  ASSERT_TRUE(run_await(put(store, kP2, a, 0, payload_of(1, 100), 100)).has_value());
  // The second put carried the same 100 bytes, yet the packfiles did not grow: the new entry
  // points at the location already stored.
  EXPECT_EQ(packed_bytes(store, 3), before);
  const auto d1 = data_of(store, kP1, a);
  const auto d2 = data_of(store, kP2, a);
  EXPECT_EQ(d2.pack_file, d1.pack_file);
  EXPECT_EQ(d2.pack_offset, d1.pack_offset);
  EXPECT_EQ(d2.flags, storage::kFlagPresent);
}

TEST(StorePutTest, EvictableBitAloneUpdatesFlagsWithoutBytes) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(4, 0x80, 2);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(2, 50), 50)).has_value());
  const auto before = packed_bytes(store, 4);
  auto& group = test::loaded_index_group(*store, 4);
  // The first put may have left this mark set; clearing it makes the check at the end depend on
  // the second put alone.
  group.dirty[0].store(0);
  ASSERT_TRUE(run_await(put(store, kP1, a, storage::kFlagEvictable, payload_of(2, 50), 50)).has_value());
  EXPECT_EQ(packed_bytes(store, 4), before);
  EXPECT_EQ(data_of(store, kP1, a).flags, storage::kFlagPresent | storage::kFlagEvictable);
  EXPECT_NE(group.dirty[0].load(), 0);
}

TEST(StorePutTest, ForcedPutMovesEverySameHashEntryToTheNewBytes) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(5, 0, 3);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(3, 64), 64)).has_value());
  ASSERT_TRUE(run_await(put(store, kP2, a, 0, payload_of(3, 64), 64)).has_value());
  // Both entries share this location before the forced put, so one saved copy serves as the old
  // position for both.
  const auto old_location = data_of(store, kP2, a);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(3, 64), 64, true)).has_value());
  const auto d1 = data_of(store, kP1, a);
  const auto d2 = data_of(store, kP2, a);
  // A forced put appends the bytes again even though they are identical. The entry under `kP2`,
  // which the put did not name, has to follow to the new offset, or the two entries of one hash
  // would point at different copies.
  EXPECT_NE(d1.pack_offset, old_location.pack_offset);
  EXPECT_EQ(d2.pack_offset, d1.pack_offset);
  EXPECT_EQ(d2.pack_file, d1.pack_file);
}

TEST(StorePutTest, HeaderOnlyPutIsKnownWithoutLocalBytes) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(6, 0, 4);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, std::nullopt, 30)).has_value());
  // Packfile 0 marks an entry whose header is known but whose bytes are not here. That is why the
  // reads below report PayloadNotFound and not AddressNotFound.
  EXPECT_EQ(data_of(store, kP1, a).pack_file, 0u);
  auto got = run_await(store->get_fragment(kP1, a));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), error_set::KindId::PayloadNotFound);
  std::vector<std::uint8_t> buffer(30);
  auto into = run_await(store->read_payload_into(kP1, a, buffer));
  ASSERT_FALSE(into.has_value());
  EXPECT_EQ(into.error().kind(), error_set::KindId::PayloadNotFound);
  // The answers come back in the order of the request: the header-only entry first, then serial
  // 99, which was not put and is reported as MatchNone without failing the call.
  auto resolved = run_await(store->resolve_addresses(kP1, {a, address_of(6, 0, 99)}));
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].level, storage::MatchLevel::MatchFull);
  EXPECT_FALSE((*resolved)[0].payload_present);
  EXPECT_EQ((*resolved)[1].level, storage::MatchLevel::MatchNone);
  // The bytes arriving later complete the entry.
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(4, 30), 30)).has_value());
  auto later = run_await(store->get_fragment(kP1, a));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->payload, payload_of(4, 30));
}

TEST(StorePutTest, ServerBitsAreClearedOrRefused) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(8, 0, 5);
  // 0xfc00 covers bits 10 to 15. They and 0x200000 are dropped silently, and the stored entry
  // keeps the present bit alone.
  ASSERT_TRUE(run_await(put(store, kP1, a, 0x200000 | 0xfc00, payload_of(5, 20), 20)).has_value());
  EXPECT_EQ(data_of(store, kP1, a).flags, storage::kFlagPresent);
  // 0x200200 is 0x200000 with bit 9 added. The error names 0x200 only, so the bit that is merely
  // cleared does not appear in the refusal.
  auto refused = run_await(put(store, kP1, address_of(8, 0, 6), 0x200200, payload_of(6, 20), 20));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("not permitted on ingress: 0x200"), std::string::npos)
      << refused.error().display();
}

TEST(StorePutTest, SameHashWithOtherContentSizeIsACollision) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(9, 0, 7);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(7, 10), 10)).has_value());
  // `payload_of(7, 11)` starts with the same ten bytes as `payload_of(7, 10)`. This store does not
  // verify writes, so the differing content size is what gives the collision away.
  auto collided = run_await(put(store, kP2, a, 0, payload_of(7, 11), 11));
  ASSERT_FALSE(collided.has_value());
  EXPECT_EQ(collided.error().display(), "Hash collision");
  // The refused put left no entry under `kP2`.
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(1));
}

TEST(StorePutTest, FullMatchOptionDecidesWhetherOtherKeysServe) {
  // The put is the same in both rounds; the option decides whether an entry of `kP1` may answer
  // for `kP2`.
  for (std::uint8_t full : {0, 1}) {
    StoreFlags flags;
    flags.full_match_required = full;
    auto store = test::open_store(std::nullopt, kDefaultTuning, flags);
    const auto a = address_of(10, 0, 8);
    ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(8, 10), 10)).has_value());
    auto got = run_await(store->get_fragment(kP2, a));
    auto meta = run_await(store->read_metadata(kP2, a));
    // A missing entry is a normal answer for metadata, reported through the level, while
    // `get_fragment` turns it into an error.
    ASSERT_TRUE(meta.has_value());
    if (full) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), error_set::KindId::AddressNotFound);
      EXPECT_EQ(meta->level, storage::MatchLevel::MatchNone);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->payload, payload_of(8, 10));
      EXPECT_EQ(meta->level, storage::MatchLevel::MatchHash);
    }
  }
}

TEST(StorePutTest, ReadIntoCopiesPlainPayloadsAndHandsBackOthers) {
  auto store = test::open_store(std::nullopt);
  const auto plain = address_of(11, 0, 9);
  const auto packed = address_of(11, 0, 10);
  ASSERT_TRUE(run_await(put(store, kP1, plain, 0, payload_of(9, 40), 40)).has_value());
  // 5 stored bytes stand for 100 bytes of content, and flag 0x8 marks them as compressed, so they
  // cannot be copied out as they are.
  ASSERT_TRUE(run_await(store->put_fragment(kP1, packed, storage::Fragment{0x8, 5, 100}, payload_of(10, 5), false)));
  std::vector<std::uint8_t> buffer(40, 0xee);
  auto into = run_await(store->read_payload_into(kP1, plain, buffer));
  ASSERT_TRUE(into.has_value()) << into.error().display();
  EXPECT_EQ(into->bytes_read, 40u);
  EXPECT_FALSE(into->payload.has_value());
  EXPECT_EQ(buffer, payload_of(9, 40));

  // One byte less than the 40 of the content: the read must refuse and not truncate.
  std::vector<std::uint8_t> small(39);
  auto short_buffer = run_await(store->read_payload_into(kP1, plain, small));
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_NE(short_buffer.error().display().find("content of 40 bytes exceeds the 39 byte destination buffer"),
            std::string::npos);

  // The buffer holds the full 100 bytes of content, so a lack of room cannot be the reason the
  // payload is handed back. The 0xee filling shows that nothing was written into it.
  std::vector<std::uint8_t> untouched(100, 0xee);
  auto handed = run_await(store->read_payload_into(kP1, packed, untouched));
  ASSERT_TRUE(handed.has_value());
  ASSERT_TRUE(handed->payload.has_value());
  EXPECT_EQ(*handed->payload, payload_of(10, 5));
  // The returned header keeps flag 0x8, which tells the caller that the bytes still need decoding.
  EXPECT_EQ(handed->header.flags, 0x8u | storage::kFlagPresent);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(100, 0xee));
}

TEST(StorePutTest, VerifiedWriteKeepsGoodBytesAndDropsBadOnes) {
  StoreFlags flags;
  flags.verify_write = 1;
  auto store = test::open_store(std::nullopt, kDefaultTuning, flags);
  ASSERT_TRUE(store->verify_write());
  const auto good_bytes = payload_of(20, 300);
  storage::Address good;
  // Verification compares the written bytes with the address, so a good address needs the real
  // BLAKE3 hash of its payload; the made-up hashes of `address_of` serve as the bad ones.
  good.hash = test::blake3_of(good_bytes);
  ASSERT_TRUE(run_await(put(store, kP1, good, 0, good_bytes, 300)).has_value());

  // Bytes that do not hash to their address never stay reachable.
  const auto bad = address_of(12, 0, 21);
  auto refused = run_await(put(store, kP1, bad, 0, payload_of(21, 300), 300));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Failed to verify written data"), std::string::npos);
  auto meta = run_await(store->read_metadata(kP1, bad));
  ASSERT_TRUE(meta.has_value());
  // The failed put must not leave an entry behind, not even one without bytes.
  EXPECT_EQ(meta->level, storage::MatchLevel::MatchNone);

  // A forced rewrite with wrong bytes leaves the earlier entry as it was.
  auto forced = run_await(put(store, kP1, good, 0, payload_of(22, 300), 300, true));
  // The forced put writes before it verifies, so the entry may move to the new location only after
  // the check passes. Were it moved earlier, the read below would return the wrong bytes.
  ASSERT_FALSE(forced.has_value());
  auto got = run_await(store->get_fragment(kP1, good));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, good_bytes);
}

TEST(StorePutTest, VerifiedWriteOfUndecodableCompressedBytesLogsTheDecompressionFailure) {
  StoreFlags flags;
  flags.verify_write = 1;
  auto store = test::open_store(std::nullopt, kDefaultTuning, flags);
  // The capture has to exist before the put, since the message is logged while the put runs.
  testing::LogCapture log(base::kLogError);
  // Flag 0x8 declares the payload compressed, but `payload_of` yields pseudo-random bytes that do
  // not decode. The put then fails in decompression, before there is any content to hash.
  const auto refused = run_await(put(store, kP1, address_of(12, 0, 23), 0x8, payload_of(23, 300), 300));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(log.count("Store write verify failed: Integrity verification failed: payload decompression error: "), 1u)
      << ::testing::PrintToString(log.texts());
}

// A put whose write half fails names the put and its hash, on the plain
// path as on the forced one; the write's own reason stays below it.
TEST(StorePutTest, FailedStoreCarriesThePutsContext) {
  StoreFlags flags;
  flags.verify_write = 1;
  auto store = test::open_store(std::nullopt, kDefaultTuning, flags);
  const auto good_bytes = payload_of(20, 300);
  storage::Address good;
  good.hash = test::blake3_of(good_bytes);
  // Stores the entry that the forced case rewrites below.
  ASSERT_TRUE(run_await(put(store, kP1, good, 0, good_bytes, 300)).has_value());
  struct Case {
    const char* name;
    storage::Address address;
    bool force;
  };
  for (const auto& c : {Case{"new bytes", address_of(12, 0, 21), false}, Case{"forced rewrite", good, true}}) {
    SCOPED_TRACE(c.name);
    // Bytes that do not hash to their address fail the write's verification.
    auto refused = run_await(put(store, kP1, c.address, 0, payload_of(21, 300), 300, c.force));
    ASSERT_FALSE(refused.has_value());
    // The newest context is the outermost one, added by the put; the verification failure is
    // looked up in the whole chain because it sits further down.
    EXPECT_EQ(index::newest_context(refused.error()),
              "Failed to store in immutable store for put " + storage::hex_text(c.address.hash));
    EXPECT_NE(index::error_chain_text(refused.error()).find("Failed to verify written data"), std::string::npos);
  }
}

// The hour is inclusive: a gap of 3599 seconds is not due, 3600 is. In the last case the clock
// stands behind the stored time; 10 - 5000 in unsigned arithmetic would wrap to a huge gap, so a
// bare subtraction would wrongly report the mark as due.
TEST(StorePutTest, AccessMarkIsDueOnlyAfterAnHour) {
  const struct {
    std::uint64_t previous, now;
    bool due;
  } cases[] = {{0, 3599, false}, {0, 3600, true}, {1000, 1000 + 1800, false}, {5000, 10, false}};
  for (const auto& c : cases) EXPECT_EQ(access_mark_due(c.previous, c.now), c.due) << c.previous << " " << c.now;
}

TEST(StorePutTest, IndexLoadCountAndIdleWait) {
  testing::TempDir dir;
  auto store = test::open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(0));
  // The groups are 40, 80, 120, 160 and 200, so the count has to add up entries from five groups.
  for (std::uint32_t s = 1; s <= 5; ++s)
    ASSERT_TRUE(run_await(put(store, kP1, address_of(static_cast<std::uint8_t>(s * 40), 0, s), 0, payload_of(s, 9), 9)));
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(5));
  ASSERT_TRUE(run_await(store->load_index()).has_value());
  EXPECT_TRUE(store->index_loaded());
  // Loading an index that is already loaded must succeed as well.
  ASSERT_TRUE(run_await(store->load_index()).has_value());
  EXPECT_TRUE(run_await(store->wait_buckets_idle(5, 0)));
  {
    // This is the bucket of serial 1 above. While its write lock is held the bucket is not idle,
    // and the wait below must give up after its 50 ms and answer false.
    auto held = run_await(lock_bucket_for_write(store, address_of(40, 0, 1).hash));
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(run_await(store->wait_buckets_idle(0, 50'000'000)));
  }
  EXPECT_TRUE(run_await(store->wait_buckets_idle(5, 0)));
}

// Lets other work on the executor run once before it releases the bucket. The guard is taken by
// value, so the coroutine owns the lock until then.
asio::awaitable<void> release_after_a_turn(storage::AsyncRwLock::Guard held) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  held.release();
}

TEST(StorePutTest, IdleWaitWithATimeoutBeyondTheClockWaitsForTheBucket) {
  auto store = test::open_store(std::nullopt);
  const auto a = address_of(40, 0, 1);
  ASSERT_TRUE(run_await(put(store, kP1, a, 0, payload_of(1, 9), 9)));
  auto held = run_await(lock_bucket_for_write(store, a.hash));
  ASSERT_TRUE(held.has_value());
  // Only the slot is wanted from this lookup; the loop locks it anew in each round, which would
  // not succeed while this guard is held.
  held->guard.release();
  // Neither timeout fits a 64-bit nanosecond clock: even 2^40 seconds are about 1.1e21 ns against
  // a limit near 9.2e18. A deadline that wrapped around could lie in the past and end the wait at
  // once with false.
  for (const std::uint64_t seconds : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 40}) {
    SCOPED_TRACE(seconds);
    auto guard = run_await(held->slot->lock.lock());
    ASSERT_TRUE(guard.has_value());
    asio::io_context ctx;
    std::optional<bool> idle;
    // Spawned ahead of the release, so the wait meets a locked bucket and really has to wait.
    asio::co_spawn(ctx, store->wait_buckets_idle(seconds, 999'999'999),
                   [&idle](std::exception_ptr, bool result) { idle = result; });
    asio::co_spawn(ctx, release_after_a_turn(std::move(*guard)), asio::detached);
    ctx.run();
    // Comparing with an optional also catches a wait that did not finish, which would leave `idle`
    // empty.
    EXPECT_EQ(idle, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace vossel::store

namespace vossel::store {
namespace {

TEST(StoreAccessTimeTest, LookupAfterAnHourMarksTheBucketOnce) {
  auto store = test::open_store(std::nullopt);
  const auto a = test::address_of(30, 0, 1);
  ASSERT_TRUE(testing::run_await(store->put_fragment({}, a, test::plain_header(5), test::payload_of(1, 5), false)));
  // Two hours back, well past the 3600 seconds after which a mark is due.
  const auto hour_ago = unix_seconds_now() - 7200;
  {
    // Ages the entry in place under the write lock, which is released at the end of the block so
    // that the lookup can take the bucket.
    auto held = testing::run_await(lock_bucket_for_write(store, a.hash));
    ASSERT_TRUE(held.has_value());
    auto m = index::find_in_bucket(held->slot->bucket, a, {}, storage::MatchLevel::MatchFull);
    auto data = index::entry_at(held->slot->bucket, m.position).data;
    data.last_access = hour_ago;
    index::set_entry_data(held->slot->bucket, m.position, data);
  }
  auto& group = test::loaded_index_group(*store, 30);
  group.dirty[0].store(0);
  auto first = testing::run_await(find_entry(store, {}, a, false));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data.last_access, hour_ago);  // the value before the refresh
  // The refreshed time is noted as a pending flush and not as a dirty bucket, so a mere read does
  // not count as a change of the entries.
  EXPECT_NE(group.flush_pending[0].load(), 0);
  EXPECT_EQ(group.dirty[0].load(), 0);
  group.flush_pending[0].store(0);
  auto second = testing::run_await(find_entry(store, {}, a, false));
  ASSERT_TRUE(second.has_value());
  // The second lookup sees the time written by the first, at least `hour_ago` + 7200, which is the
  // moment the test began. The gap is now close to zero, so no new mark is set.
  EXPECT_GE(second->data.last_access, hour_ago + 7200);
  EXPECT_EQ(group.flush_pending[0].load(), 0);
}

}  // namespace
}  // namespace vossel::store
