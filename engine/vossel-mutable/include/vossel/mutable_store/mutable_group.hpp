#pragma once
// The in-memory records of the mutable store: a bucket and its slot, and the
// group that holds 256 bucket slots with their dirty flags and level counts.
//
// Lock order inside a group: the load lock, then the commit lock, then the
// drain lock, then the fan-out lock, then bucket locks (a fan-out takes slots
// 0..N-1 in order), then a bucket's file lock. The load lock's holder takes
// no other lock of the group, except a reload, which goes on to the rest. `slots_lock_` (a plain mutex) only guards slot
// creation and is never held across an await.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/base/bucket_table.hpp"
#include "vossel/storage/async_rw_lock.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/mutable_store/bucket_format.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::mutable_store {

inline constexpr std::size_t kGroupCount = index::kGroupCount;
inline constexpr std::size_t kSlotCount = index::kMaxBuckets;

// Entries in insertion order and their positions in (key, partition) order.
// Guarded by its slot's lock: readers share it, changes and loads hold it alone.
struct MutableBucket {
  base::MutableBucketTable table;
  // Set once the bucket was read from its file (or found to have none).
  std::atomic<bool> loaded{false};
};

struct MutableBucketSlot {
  storage::AsyncRwLock lock;      // guards `bucket`
  storage::AsyncMutex file_lock;  // serialises loading and single-bucket writes of its file
  MutableBucket bucket;
};

// One of the 256 groups (key byte 0). Counts change only under the commit lock
// (the bucket count also under every slot lock of a fan-out).
class MutableGroup {
 public:
  MutableGroup(std::uint8_t number, std::optional<std::filesystem::path> directory, std::uint64_t entry_limit);

  const std::uint8_t number;
  // The group folder; none for a store kept in memory only.
  const std::optional<std::filesystem::path> directory;
  const std::uint64_t entry_limit;  // at least 1

  // False while the group's level was not read from disk: nothing of the
  // group is in memory then, and its counts are not yet the disk's. Set
  // under `load_lock` (LocalMutableStore::loaded_group); a group of a store
  // in memory, or one whose level the open read, starts loaded.
  std::atomic<bool> loaded{true};
  storage::AsyncMutex load_lock;

  storage::AsyncMutex commit_lock;
  // Bucket-file and level-file writes hold it shared; a commit drains it.
  storage::AsyncRwLock drain_lock;
  // Listing holds it shared; a fan-out holds it alone.
  storage::AsyncRwLock fan_out_lock;

  std::array<std::atomic<std::uint8_t>, kSlotCount> dirty{};
  std::atomic<std::uint64_t> bucket_count{1};
  std::atomic<std::uint64_t> level_marker{0};   // count in "level"; 0 without one
  std::atomic<std::uint64_t> pending_level{0};  // count in "level.pending"; 0 without one
  std::atomic<std::uint32_t> version{static_cast<std::uint32_t>(MutableStoreVersion::LazyFanOut)};
  std::atomic<bool> writer_scheduled{false};
  // Set once this store made the group folder or read a bucket file from
  // it: its bucket writes then skip the folder step, one trip to the I/O
  // pool each on the path of every flush.
  std::atomic<bool> folder_known{false};
  // Its first "level" was written ahead of its first bucket files (by
  // write_first_level); the commit that writes them still goes through
  // ".tmp" files, never in place. Under the commit lock.
  std::atomic<bool> level_written_ahead{false};

  // Keeps the lock state alive for the group's busy check (see the store).
  std::shared_ptr<store_lock::StoreLockState> lock_state_ref;

  // The slot of bucket `b` (< 256), created on first use.
  MutableBucketSlot& slot(std::uint32_t b);
  MutableBucketSlot* existing_slot(std::uint32_t b);

  // Some bucket below the bucket count is dirty.
  bool any_dirty() const;
  // Bucket files may not be written alone: a fan-out is not settled on disk.
  bool has_unsettled_fan_out() const;

 private:
  std::mutex slots_lock_;
  std::array<std::unique_ptr<MutableBucketSlot>, kSlotCount> slots_;
};

}  // namespace vossel::mutable_store
