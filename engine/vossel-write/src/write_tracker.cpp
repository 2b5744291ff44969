/*
 * Follows work that outlives the call that started it: spawned tasks raise a pending count in a
 * shared core, the core keeps the first error, and await_all waits for the count to reach zero and
 * hands that error out. The core also has one cell for a store lock guard, which
 * ensure_tracker_lock fills by joining a held lock or taking a new one. verify_leader_upload
 * checks afterwards that a put made by another writer really left its fragment in the store.
 */
#include "vossel/write/write_tracker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>

#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

// Only the first error is kept; later ones are dropped.
void WriteTrackerCore::record_error(StorageError error) {
  std::lock_guard lk(error_lock_);
  if (!first_error_) first_error_.emplace(std::move(error));
}

// Empties the slot as it reads it, so a second call gives nothing unless another error came in
// between.
std::optional<StorageError> WriteTrackerCore::take_error() {
  std::lock_guard lk(error_lock_);
  return std::exchange(first_error_, std::nullopt);
}

// False is only a hint: another caller may fill the cell right after. fill_guard_cell settles such
// a race.
bool WriteTrackerCore::guard_cell_filled() const {
  std::lock_guard lk(guard_lock_);
  return guard_filled_;
}

void WriteTrackerCore::fill_guard_cell(std::optional<store_lock::StoreLockGuard> guard) {
  std::optional<store_lock::StoreLockGuard> late;
  {
    std::lock_guard lk(guard_lock_);
    if (guard_filled_) {
      late = std::move(guard);  // a racer's claim; released below, outside the lock
    } else {
      // A flag apart from guard_, because an empty guard fills the cell too.
      guard_filled_ = true;
      guard_ = std::move(guard);
    }
  }
}

// Counts one tracked task pending for as long as it lives; the last one to
// end wakes the waiters of the core's completion. A task that ends without
// finishing (it threw, or its runtime dropped it) did not do its work, and
// records so before the count lets await_all go on.
class TrackedTaskToken {
 public:
  explicit TrackedTaskToken(std::shared_ptr<WriteTrackerCore> core) : core_(std::move(core)) {
    core_->pending_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The moved-from token loses its core, so its destructor does nothing and the task is still
  // counted once.
  TrackedTaskToken(TrackedTaskToken&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), finished_(other.finished_) {}
  TrackedTaskToken& operator=(TrackedTaskToken&&) = delete;
  TrackedTaskToken(const TrackedTaskToken&) = delete;
  TrackedTaskToken& operator=(const TrackedTaskToken&) = delete;
  ~TrackedTaskToken() {
    if (!core_) return;
    if (!finished_) core_->record_error(StorageError::internal(kWriteTaskFailed));
    // fetch_sub returns the count before the decrement: with two tasks the first to end sees 2 and
    // stays quiet, the second sees 1 and wakes the waiters.
    if (core_->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->completion_.notify_waiters();
  }

  void finish() { finished_ = true; }

 private:
  std::shared_ptr<WriteTrackerCore> core_;
  bool finished_ = false;
};

namespace {

asio::awaitable<void> run_tracked(TrackedTaskToken token, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
    token.finish();
  } catch (...) {
    // Recorded by the unfinished token.
  }
}

}  // namespace

void spawn_tracked_task(const std::shared_ptr<WriteTrackerCore>& core, asio::any_io_executor executor,
                        asio::awaitable<void> task) {
  // Counted here and not inside the coroutine, so the task is already pending when this function
  // returns, and a body destroyed before it ever ran still records a failure through its token.
  TrackedTaskToken token(core);
  auto body = run_tracked(std::move(token), std::move(task));
  if (auto context = storage::try_current_execution_context()) {
    storage::ExecutionContextExecutor carried(std::move(executor), std::move(context));
    asio::co_spawn(carried, std::move(body), asio::detached);
  } else {
    asio::co_spawn(executor, std::move(body), asio::detached);
  }
}

void record_tracked_error(WriteTrackerCore& core, StorageError error) { core.record_error(std::move(error)); }

asio::awaitable<std::expected<void, StorageError>> await_all(std::shared_ptr<WriteTracker> tracker) {
  if (!tracker) co_return std::expected<void, StorageError>{};
  // Another holder could still spawn tasks after the count reached zero, so a shared tracker is
  // refused instead of awaited.
  if (tracker.use_count() > 1) {
    tracker.reset();
    co_return std::unexpected(StorageError::internal(kAwaitAllWhileShared));
  }
  // Tasks hold the core and not the tracker, which is why the count above sees only the tracker's
  // holders.
  std::shared_ptr<WriteTrackerCore> core = tracker->core();
  bool cancelled = false;
  for (;;) {
    // Registered before the count is read: a task ending in between still wakes us.
    auto registration = core->completion().register_waiter();
    if (core->pending() == 0) break;
    if (!co_await core->completion().wait(registration)) {
      cancelled = true;
      break;
    }
  }
  // A recorded error takes precedence over a cancelled wait, which is reported only when no task
  // left one.
  auto error = core->take_error();
  tracker.reset();
  core.reset();
  if (error) co_return std::unexpected(std::move(*error));
  if (cancelled) co_return std::unexpected(StorageError::internal(kWriteTaskFailed));
  co_return std::expected<void, StorageError>{};
}

asio::awaitable<std::expected<void, StorageError>> ensure_tracker_lock(WriteTrackerCore& core,
                                                                      store::ImmutableStorage& store) {
  if (core.guard_cell_filled()) co_return std::expected<void, StorageError>{};
  if (auto joined = store.join_held_lock()) {
    core.fill_guard_cell(std::move(joined));
    co_return std::expected<void, StorageError>{};
  }
  // Callers that found the cell empty can overlap across this wait; the first to fill it wins and
  // the other's guard is released.
  auto taken = co_await store.lock_and_reload();
  if (!taken) {
    // Writing on without the lock could race another process's rewrite of
    // the same buckets, so the put fails instead.
    StorageError error(std::move(taken.error()));
    co_return std::unexpected(std::move(error).context("Failed to reload a store another process changed"));
  }
  core.fill_guard_cell(std::move(*taken));
  co_return std::expected<void, StorageError>{};
}

asio::awaitable<void> verify_leader_upload(std::shared_ptr<WriteTrackerCore> core,
                                           std::shared_ptr<store::ImmutableStorage> store,
                                           storage::Partition partition, storage::Address address,
                                           std::shared_ptr<InflightEntry> leader) {
  co_await wait_inflight_release(*leader);
  leader.reset();
  std::vector<storage::Address> addresses{address};
  auto resolved = co_await store->resolve_addresses(partition, std::move(addresses));
  bool stored = false;
  if (resolved && !resolved->empty()) {
    const auto& answer = resolved->front();
    // A full match alone is not enough: the payload has to be present or evictable. A failed or
    // empty resolve leaves `stored` false and counts as a failed upload.
    stored = answer.level == storage::MatchLevel::MatchFull && (answer.payload_present || answer.evictable);
  }
  store.reset();
  if (!stored) {
    core->record_error(StorageError::internal("leader upload failed for " + storage::address_text(address)));
  }
}

}  // namespace vossel::write
