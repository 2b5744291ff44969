#pragma once
// The write half of the store: entering a fragment into a bucket, appending
// its payload, scheduling the group's write-back, and checking what was
// written. put_fragment (LocalImmutableStore) is built from these.
//
// Crash order: the payload is appended before the entry that points at it
// is inserted, and a commit syncs the packfiles before it writes buckets, so
// a bucket on disk never names bytes that were not made durable first.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// What the caller of the index step has of the payload.
enum class PayloadAvailability : std::uint8_t { None, Available, Written };

enum class IndexOutcome : std::uint8_t { Unchanged, FlagsChanged, Changed, PayloadNeeded };

// An entry as it was before an index step changed it (none: the step added it).
struct PriorEntry {
  storage::Partition partition{};
  storage::Id16 tail{};
  std::optional<storage::ImmutableData> before;
};

struct IndexStep {
  IndexOutcome outcome = IndexOutcome::Unchanged;
  storage::ImmutableData data;     // the entry's data after the step
  std::vector<PriorEntry> priors;  // every entry the step changed, for undoing it
};

// Enters (partition, address) with `header` into its bucket under the
// bucket's write lock: reuses the payload of a same-hash entry, updates
// flags only, or places the entry at `written` (Written) or nowhere (None).
// With Available and no reusable location it asks for the payload
// (PayloadNeeded) and changes nothing.
asio::awaitable<std::expected<IndexStep, storage::StoreError>> insert_index_entry(
    LocalStoreRef store, storage::Partition partition, storage::Address address, storage::Fragment header,
    PayloadAvailability availability, std::uint32_t pack_file, std::uint32_t pack_offset, bool force);

// Starts the group's delayed background commit unless one is scheduled, the
// store is memory-only, or the change is an evictable one that the store
// does not persist at once.
void schedule_group_commit(const LocalStoreRef& store, std::uint8_t group, std::uint32_t new_flags);

// Starts the group's background commit after `delay` unless one is scheduled.
void schedule_group_commit_after(const LocalStoreRef& store, std::uint8_t group, std::chrono::nanoseconds delay);

// Reads the entry's payload back, decompresses it and compares its BLAKE3
// hash with the address. The caller undoes the write on failure.
asio::awaitable<std::expected<void, storage::StoreError>> verify_written(LocalStoreRef store,
                                                                         storage::Partition partition,
                                                                         storage::Address address);

// Puts back every entry of `priors` that still points at (pack_file,
// pack_offset): restores its earlier data, or removes it when it was added.
asio::awaitable<void> undo_index_step(LocalStoreRef store, storage::Address address,
                                      std::vector<PriorEntry> priors, std::uint32_t pack_file,
                                      std::uint32_t pack_offset);

// Removes the entry at index position `position` of `bucket`.
void remove_from_bucket(index::Bucket& bucket, std::uint64_t position);

}  // namespace vossel::store
