#pragma once
// Locating an address in the store's index: the bucket that covers it, the
// best-matching entry and how far it matched. Every read and write of the
// store goes through here.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "vossel/storage/async_rw_lock.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// The best match of a lookup. For a tombstone the data is flags 0x100 and
// zeros; for MatchNone it is all zero.
struct FoundEntry {
  std::uint8_t group = 0;
  storage::ImmutableData data;
  storage::Partition partition{};
  storage::Id16 tail{};
  storage::MatchLevel level = storage::MatchLevel::MatchNone;

  bool tombstone() const { return (data.flags & storage::kFlagObliterated) != 0; }
};

// Looks (partition, address) up under the bucket's read lock, loading the
// bucket file (and the group's packstore) first when needed and retrying when
// a fan-out moved the bucket meanwhile. With access times on, refreshes the
// entry's last_access and marks the bucket once an hour has passed since the
// previous access: dirty when `refresh_sets_dirty`, else access-dirty.
asio::awaitable<std::expected<FoundEntry, storage::StoreError>> find_entry(LocalStoreRef store,
                                                                          storage::Partition partition,
                                                                          storage::Address address,
                                                                          bool refresh_sets_dirty);

// The loaded bucket that covers `hash`, held for writing. The bucket count
// cannot change while the guard is held (a fan-out needs every slot lock).
struct HeldBucket {
  std::uint32_t number = 0;
  index::BucketSlot* slot = nullptr;
  index::Group* group = nullptr;  // the (loaded) group of the bucket
  storage::AsyncRwLock::Guard guard;
};
asio::awaitable<std::expected<HeldBucket, storage::StoreError>> lock_bucket_for_write(LocalStoreRef store,
                                                                                     storage::Hash32 hash);

// Whether `now` is more than an hour past `previous` (0 when the clock went back).
inline bool access_mark_due(std::uint64_t previous, std::uint64_t now) {
  return (now < previous ? 0 : now - previous) > 3599;
}

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds_now();

}  // namespace vossel::store
