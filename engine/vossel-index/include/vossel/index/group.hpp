#pragma once
// A group of the immutable index: the buckets of every hash with one first
// byte, their marks, the group's level counts and its commit lock.
//
// Lock order: the load lock, then the commit lock, then a write-gate permit,
// then one bucket slot's lock, then that slot's file mutex. The load lock's
// holder takes no other lock of the group, except a reload. A fan-out holds the slot locks
// 0..N'-1 in order. `slots_lock_` (a plain mutex) only guards slot creation
// and is never held across an await.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "vossel/base/bucket_table.hpp"
#include "vossel/storage/async_rw_lock.hpp"
#include "vossel/index/bucket_file.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::index {

// A loaded bucket: entries in arrival order and their positions in index
// order. Guarded by its slot's lock.
struct Bucket {
  base::ImmutableBucketTable table;
  bool loaded = false;
};

struct BucketSlot {
  storage::AsyncRwLock lock;                 // guards `bucket`
  storage::AsyncMutex file_mutex;   // held by every read and write of the bucket's file
  Bucket bucket;
};

// What the index needs of the group's packstore; the store implements it over
// its packfiles. Called without any bucket lock held by the caller's choice.
class GroupPackfiles {
 public:
  virtual ~GroupPackfiles() = default;
  // Every packfile with its length when the store opened it ("open length").
  virtual std::expected<std::vector<PackfileLength>, StoreError> open_lengths() const = 0;
  // Every packfile with its current length, read under its data lock.
  virtual std::vector<PackfileLength> current_lengths() const = 0;
  // Makes every packfile of the group durable.
  virtual asio::awaitable<std::expected<void, StoreError>> sync_packfiles() = 0;
};

// The group's write gate: a counter of two per free permit (the low bit is
// reserved for closing the gate, which the index never does).
class WriteGate {
 public:
  class Permit {
   public:
    explicit Permit(WriteGate* gate) : gate_(gate) {}
    ~Permit() {
      if (gate_ != nullptr) gate_->counter_.fetch_add(2, std::memory_order_acq_rel);
    }
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    WriteGate* gate_;
  };

  explicit WriteGate(std::uint32_t permits) : counter_(permits * 2) {}
  // One permit when one is free, else nothing; given back when dropped.
  std::optional<Permit> take();
  std::uint32_t available() const { return counter_.load(std::memory_order_acquire) / 2; }

 private:
  std::atomic<std::uint32_t> counter_;
};

enum class Mark : std::uint8_t { Dirty, FlushPending };

// Steps of a level-changing commit, for fault injection in tests.
enum class CommitStep : std::uint8_t {
  WriteNewFiles,   // before the first ".new" write
  WritePending,    // before "level.pending"
  RenameNewFiles,  // before the first rename
  RenameOne,       // before each rename after the first
  WriteLevel,      // before "level"
  DeletePending,   // before deleting "level.pending"
  FirstBuckets,    // a group's first level: after "level", before its buckets
  LockBucket,      // before each bucket's locks in the ".new" writes
};

// The level outcome of a group folder at open.
struct GroupLevel {
  enum class Kind : std::uint8_t { Marker, BucketFilesWithoutMarker, Empty };
  Kind kind = Kind::Empty;
  std::uint32_t bucket_count = 0;  // Marker only
  bool operator==(const GroupLevel&) const = default;
};

struct GroupSettings {
  std::uint8_t number = 0;
  std::optional<std::filesystem::path> store_directory;  // none: memory only, nothing touches disk
  std::uint32_t store_version = 5;                       // 5 or 4; written into every bucket file
  std::uint64_t fan_out_threshold = 1000;                // at least 1
  std::uint64_t default_bucket_count = 1;                // for a group without folder in a format-5 store
  std::uint32_t write_permits = 64;
};

// Thread-safe as described per member.
class Group {
 public:
  // Counts from the level outcome: a marker d gives d/d; bucket files
  // without a marker 256/0; nothing the default (format 5) or 256 (format 4), 0.
  Group(GroupSettings settings, GroupLevel level, std::shared_ptr<GroupPackfiles> packfiles);

  const std::uint8_t number;
  const std::optional<std::filesystem::path> directory;  // the group folder
  // 5 or 4: written into every bucket file and deciding level commits. A
  // reload installs it under the commit lock, since another process may
  // have changed the store's format.
  std::atomic<std::uint32_t> store_version;
  const std::uint64_t fan_out_threshold;

  // False while the group's level was not read from disk: nothing of the
  // group is in memory then, and its counts are not yet the disk's. Set under
  // `load_lock` by the store's loader; a memory-only group, or one whose
  // level the open read, starts loaded.
  std::atomic<bool> loaded{true};
  storage::AsyncMutex load_lock;

  // Sets the counts from a level read from disk, as the constructor does
  // with `store_version` and `default_bucket_count` (that of a group without
  // level), and marks the group loaded. Under the load lock, or before
  // anyone else uses the group.
  void install_level(GroupLevel level, std::uint32_t store_version, std::uint64_t default_bucket_count);

  // Changed only under the commit lock (bucket_count also under every slot lock below it).
  std::atomic<std::uint64_t> bucket_count{1};
  std::atomic<std::uint64_t> committed_bucket_count{0};
  std::atomic<std::uint64_t> pending_bucket_count{0};

  // Marks, set by changes and cleared by atomic exchange before a write.
  std::array<std::atomic<std::uint8_t>, kMaxBuckets> dirty{};
  std::array<std::atomic<std::uint8_t>, kMaxBuckets> flush_pending{};

  storage::AsyncMutex commit_lock;
  WriteGate write_gate;
  const std::shared_ptr<GroupPackfiles> packfiles;  // may be null: no packfiles

  // Tests set this to stop a level-changing commit before a step, standing in
  // for a crash there; returning true stops the commit with an error.
  std::function<bool(CommitStep)> fault_hook;

  // The slot of bucket `b` (< 256), created on first use.
  BucketSlot& slot(std::uint32_t b);
  // The slot when it exists.
  BucketSlot* existing_slot(std::uint32_t b);

  // Keeps the store's registration of this group, dropping (ending) the one
  // it held before. Under the group's registration lock.
  void hold_registration(std::shared_ptr<void> registration);

  // A commit is between its in-memory fan-out and its end on disk.
  bool has_uncommitted_fan_out() const;
  void set_mark(std::uint32_t b, Mark mark);
  bool is_marked(std::uint32_t b) const;

 private:
  std::mutex slots_lock_;
  std::array<std::unique_ptr<BucketSlot>, kMaxBuckets> slots_;
  std::mutex registration_lock_;  // guards registration_
  std::shared_ptr<void> registration_;
};

// The commit lock's guard (nullopt when the wait was cancelled).
asio::awaitable<std::optional<storage::AsyncMutex::Guard>> lock_group_commit(Group& group);

// A permit of the group's write gate, or nothing when none is free.
std::optional<WriteGate::Permit> take_write_permit(Group& group);

// The 256-entry table of per-group results, every entry without a result.
template <class R>
std::array<std::optional<R>, kGroupCount> new_group_result_table() {
  return {};
}

}  // namespace vossel::index
