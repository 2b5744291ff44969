#pragma once
// The write tracker: lets a write of many fragments hand each put's remote
// and local work to background tasks, keeps the store lock claimed while they
// run, and waits for all of them at the end, learning the first failure.
//
// The caller creates a tracker, hands copies of the shared handle to every
// put of the write, drops those copies and then calls `await_all` with the
// last handle.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/write/inflight_puts.hpp"

namespace vossel::write {

using error_set::StorageError;

inline constexpr const char* kAwaitAllWhileShared = "WriteTracker::await_all called while another Arc handle is live";
inline constexpr const char* kWriteTaskFailed = "write task";

// Told about every fragment a tracked write stored. Called from any thread.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // `header` carries bit 20 when the payload is in the local store and bit 18
  // when it is evictable.
  virtual void fragment_stored(const storage::Fragment& header, bool known_locally) = 0;
};

// Shared by a tracker and each of its tasks.
// Locks: `guard_lock_` guards the guard cell; `error_lock_` the first-error
// slot. Neither is held while anything is awaited, and never both at once.
class WriteTrackerCore {
 public:
  std::uint64_t pending() const { return pending_.load(std::memory_order_acquire); }

  // Keeps `error` unless a failure was recorded before (the first one wins).
  void record_error(StorageError error);
  // Takes the recorded failure out; the slot is empty afterwards.
  std::optional<StorageError> take_error();

  // Whether the guard cell was filled (with a claim or with none).
  bool guard_cell_filled() const;
  // Fills the cell unless it is filled; a later claim is released at once.
  void fill_guard_cell(std::optional<store_lock::StoreLockGuard> guard);

  storage::WakeAllNotification& completion() { return completion_; }

 private:
  friend class TrackedTaskToken;
  std::atomic<std::uint64_t> pending_{0};
  storage::WakeAllNotification completion_;
  mutable std::mutex guard_lock_;
  bool guard_filled_ = false;
  std::optional<store_lock::StoreLockGuard> guard_;  // released with the core
  std::mutex error_lock_;
  std::optional<StorageError> first_error_;
};

class WriteTracker {
 public:
  explicit WriteTracker(std::shared_ptr<WriteObserver> observer = nullptr)
      : core_(std::make_shared<WriteTrackerCore>()), observer_(std::move(observer)) {}

  const std::shared_ptr<WriteTrackerCore>& core() const { return core_; }
  const std::shared_ptr<WriteObserver>& observer() const { return observer_; }

 private:
  std::shared_ptr<WriteTrackerCore> core_;
  std::shared_ptr<WriteObserver> observer_;
};

// Starts `task` on `executor` (inside the caller's execution context when one
// is set) and counts it pending until it ends or is dropped unrun. A task that
// throws or is dropped before its end records "write task" as a failure.
void spawn_tracked_task(const std::shared_ptr<WriteTrackerCore>& core, asio::any_io_executor executor,
                        asio::awaitable<void> task);

// Stores `error` in the core unless a failure is there already.
void record_tracked_error(WriteTrackerCore& core, StorageError error);

// Consumes the last handle: waits until every tracked task has ended and
// returns the first recorded failure, or success. Fails at once with
// kAwaitAllWhileShared when another handle is alive (the tasks go on).
asio::awaitable<std::expected<void, StorageError>> await_all(std::shared_ptr<WriteTracker> tracker);

// Makes sure the tracker's core holds the store lock: joins a claim this
// process holds, else takes one with a reload of a changed store. A failure
// leaves the cell empty and is returned; the caller must not proceed without
// the lock. A store without a lock fills the cell with none.
asio::awaitable<std::expected<void, StorageError>> ensure_tracker_lock(WriteTrackerCore& core,
                                                                      store::ImmutableStorage& store);

// The follower check of a tracked put that found `leader` in flight: once the
// leader released, the fragment must be known at full match with its payload
// present or evictable; otherwise "leader upload failed for <address>" is
// recorded in `core`.
asio::awaitable<void> verify_leader_upload(std::shared_ptr<WriteTrackerCore> core,
                                           std::shared_ptr<store::ImmutableStorage> store,
                                           storage::Partition partition, storage::Address address,
                                           std::shared_ptr<InflightEntry> leader);

}  // namespace vossel::write
