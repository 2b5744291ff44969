/*
 * Copies a stored entry from one partition to another, then reads the target to see what arrived.
 * The store demands full matches, so a read under the target cannot be answered by the source
 * entry of the same hash. The cases cover a source with bytes, a choice between two sources
 * sharing a hash, a source without bytes, and a source turned into a tombstone by editing its
 * bucket directly.
 */
#include <gtest/gtest.h>

#include "store_ops_support.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/store/find_entry.hpp"

namespace vossel::store {
namespace {

using testing::run_await;
using test::address_of;
using test::payload_of;

const storage::Partition kSource{1};
const storage::Partition kTarget{2};
const storage::Id16 kTail{0x55};

LocalStoreRef full_match_store() {
  StoreFlags flags;
  flags.full_match_required = 1;
  return test::open_store(std::nullopt, kDefaultTuning, flags);
}

TEST(StoreCopyTest, TargetServesTheSourceBytes) {
  auto store = full_match_store();
  const auto a = address_of(20, 0, 1);
  ASSERT_TRUE(run_await(store->put_fragment(kSource, a, test::plain_header(33), payload_of(1, 33), false)));
  ASSERT_TRUE(run_await(store->copy_entry(kSource, a, kTarget, kTail, true)).has_value());
  const storage::Address target{a.hash, kTail};
  auto got = run_await(store->get_fragment(kTarget, target));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->payload, payload_of(1, 33));
  // The source was put with flags 0, so the evictable bit comes from the `true` passed to the
  // copy.
  EXPECT_EQ(got->header.flags, storage::kFlagPresent | storage::kFlagEvictable);
  // Copying again changes nothing; the entry count stays.
  ASSERT_TRUE(run_await(store->copy_entry(kSource, a, kTarget, kTail, true)).has_value());
  EXPECT_EQ(run_await(store->count_entries()), std::optional<std::uint64_t>(2));
}

TEST(StoreCopyTest, ZeroTailPrefersAnEntryWithLocalBytes) {
  auto store = full_match_store();
  auto a = address_of(21, 0, 2);
  auto b = a;
  // `a` and `b` now share hash and partition and differ in tail byte 0 (0x7a against 0x99), which
  // makes them two entries.
  b.tail[0] = 0x99;
  ASSERT_TRUE(run_await(store->put_fragment(kSource, a, test::plain_header(12), std::nullopt, false)));
  ASSERT_TRUE(run_await(store->put_fragment(kSource, b, test::plain_header(12), payload_of(2, 12), false)));
  storage::Address any = a;
  // With its tail cleared the address equals neither entry, so the copy must choose among those of
  // the hash; taking `a` would leave the target without bytes.
  any.tail = {};
  ASSERT_TRUE(run_await(store->copy_entry(kSource, any, kTarget, kTail, false)).has_value());
  auto got = run_await(store->get_fragment(kTarget, storage::Address{a.hash, kTail}));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->payload, payload_of(2, 12));
}

TEST(StoreCopyTest, SourceWithoutBytesGivesTargetWithoutBytesAndTombstonesAreNeverCopied) {
  auto store = full_match_store();
  const auto a = address_of(22, 0, 3);
  ASSERT_TRUE(run_await(store->put_fragment(kSource, a, test::plain_header(12), std::nullopt, false)));
  ASSERT_TRUE(run_await(store->copy_entry(kSource, a, kTarget, kTail, false)).has_value());
  auto resolved = run_await(store->resolve_addresses(kTarget, {storage::Address{a.hash, kTail}}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ((*resolved)[0].level, storage::MatchLevel::MatchFull);
  EXPECT_FALSE((*resolved)[0].payload_present);

  const auto t = address_of(22, 0, 4);
  ASSERT_TRUE(run_await(store->put_fragment(kSource, t, test::plain_header(12), payload_of(4, 12), false)));
  {
    // The lock lives in this block so that it is released before the copy looks into the same
    // bucket.
    auto held = run_await(lock_bucket_for_write(store, t.hash));
    ASSERT_TRUE(held.has_value());
    auto m = index::find_in_bucket(held->slot->bucket, t, kSource, storage::MatchLevel::MatchFull);
    // `data` is a copy; the flag reaches the bucket through `set_entry_data`.
    auto data = index::entry_at(held->slot->bucket, m.position).data;
    data.flags |= storage::kFlagObliterated;
    index::set_entry_data(held->slot->bucket, m.position, data);
  }
  auto refused = run_await(store->copy_entry(kSource, t, kTarget, kTail, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error_set::KindId::AddressNotFound);
}

}  // namespace
}  // namespace vossel::store
