#pragma once
// The task set of one write: fragment store tasks started on an executor,
// whose per-chunk results are collected as they finish.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/content/fragment_store.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::content {

inline constexpr const char* kTaskFailure = "task failure";

// What one chunk's store task reports.
struct ChunkStoreResult {
  storage::Hash32 hash{};
  std::uint64_t index = 0;
  std::uint64_t offset = 0;  // of the chunk within the content
};

using ChunkOutcome = std::expected<ChunkStoreResult, StoreError>;

// Owned by one task (the writer); the tasks it starts report into a shared
// state. Lock: `State::lock` guards `finished` and `running`; never held while
// waking the owner.
class StoreTaskSet {
 public:
  explicit StoreTaskSet(asio::any_io_executor executor);
  // Tasks still running keep going but see `aborted()` and skip their put.
  ~StoreTaskSet();
  StoreTaskSet(const StoreTaskSet&) = delete;
  StoreTaskSet& operator=(const StoreTaskSet&) = delete;

  // Starts `task` from a post, so it may run on any thread of the executor
  // (never inline in the caller). An exception escaping it is reported as
  // "task failure".
  void spawn(asio::awaitable<ChunkOutcome> task);

  // Starts every task of `batch` with one post: the thread that takes it
  // posts all but the last and runs the last itself. A post wakes a thread,
  // and the waking is paid by the poster; the caller (a chunker cutting the
  // next window) pays it once per batch instead of once per task.
  void spawn_batch(std::vector<asio::awaitable<ChunkOutcome>> batch);

  // Tasks started and not yet collected.
  std::size_t outstanding() const { return outstanding_; }

  // Moves every finished result into `out`; returns the first error met (the
  // other results are still taken). Never waits.
  std::expected<void, StoreError> collect_finished(std::vector<ChunkStoreResult>& out);

  // Waits until at most `limit` tasks are outstanding, collecting as
  // collect_finished; returns at once with the first error met.
  asio::awaitable<std::expected<void, StoreError>> collect_down_to(std::size_t limit,
                                                                   std::vector<ChunkStoreResult>& out);

  // Waits for every outstanding task, as collect_finished. With
  // `abort_on_error`, the first error aborts the set so tasks that have not
  // stored yet skip their put; without it every task still stores.
  asio::awaitable<std::expected<void, StoreError>> collect_all(std::vector<ChunkStoreResult>& out,
                                                               bool abort_on_error = true);

  // The flag store tasks test before their put; set on abort or destruction.
  std::shared_ptr<const std::atomic<bool>> abort_flag() const { return state_->aborted_view; }
  void abort() { state_->aborted->store(true); }

 private:
  struct State {
    std::mutex lock;
    std::deque<ChunkOutcome> finished;
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const std::atomic<bool>> aborted_view = aborted;
    storage::WakeAllNotification done;
  };

  // The completion handler that reports a task's outcome into `state`.
  static auto reporter(std::shared_ptr<State> state);

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::size_t outstanding_ = 0;
};

// The fragment store task of one chunk: hashes `chunk`; unless hash-only,
// stores it with `header` through put_fragment_payload, keep_local = B or C.
// `permit` is held until the task ends. Skips the put (and reports
// "task failure") once `aborted` is set.
asio::awaitable<ChunkOutcome> store_chunk_task(FragmentStoreOptions options, SharedSlice chunk,
                                               storage::Fragment header, std::uint64_t index, std::uint64_t offset,
                                               std::optional<WritePermit> permit,
                                               std::shared_ptr<const std::atomic<bool>> aborted);

}  // namespace vossel::content
