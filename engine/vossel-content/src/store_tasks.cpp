/*
 * Runs chunk stores on an executor and gathers their outcomes for the coroutine that spawned them.
 * Spawning raises outstanding_, each completion handler appends one outcome to the shared State
 * and notifies, and the collect methods drain that list and lower the count. The handlers touch
 * just State, under its lock; outstanding_ has no lock, so spawning and collecting must not
 * overlap.
 */
#include "vossel/content/store_tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>

namespace vossel::content {

StoreTaskSet::StoreTaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Does not wait for running tasks: their handlers keep State alive through their own pointer, and
// the flag stops store tasks that have not yet reached their check of it.
StoreTaskSet::~StoreTaskSet() { state_->aborted->store(true); }

auto StoreTaskSet::reporter(std::shared_ptr<State> state) {
  return [state = std::move(state)](std::exception_ptr failure, ChunkOutcome outcome) {
    {
      std::lock_guard lk(state->lock);
      if (failure) {
        // An exception also becomes an outcome; without an entry for it, outstanding_ would never
        // fall to zero.
        state->finished.push_back(std::unexpected(StoreError::internal(kTaskFailure)));
      } else {
        state->finished.push_back(std::move(outcome));
      }
    }
    state->done.notify_waiters();
  };
}

void StoreTaskSet::spawn(asio::awaitable<ChunkOutcome> task) {
  ++outstanding_;
  // co_spawn dispatches: called on a thread of the executor it would run the
  // task inline up to its first wait, so hashing and compressing every chunk
  // would stay on the spawning thread. Posting first lets idle threads take it.
  asio::post(executor_, [executor = executor_, task = std::move(task), report = reporter(state_)]() mutable {
    asio::co_spawn(executor, std::move(task), std::move(report));
  });
}

// The caller pays for one post, and a pool thread hands out the rest. Of four tasks, three are
// posted again and the fourth starts on that thread.
void StoreTaskSet::spawn_batch(std::vector<asio::awaitable<ChunkOutcome>> batch) {
  if (batch.empty()) return;
  if (batch.size() == 1) {
    spawn(std::move(batch.front()));
    return;
  }
  outstanding_ += batch.size();
  asio::post(executor_, [executor = executor_, batch = std::move(batch), state = state_]() mutable {
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
      asio::post(executor, [executor, task = std::move(batch[i]), report = reporter(state)]() mutable {
        asio::co_spawn(executor, std::move(task), std::move(report));
      });
    }
    // Dispatched: runs here up to its first wait, on a thread that is not the caller's.
    asio::co_spawn(executor, std::move(batch.back()), reporter(state));
  });
}

// Results arrive in order of completion, so callers place them by their index. Successes taken
// along with a failure are still appended, and of several errors just the first is returned.
std::expected<void, StoreError> StoreTaskSet::collect_finished(std::vector<ChunkStoreResult>& out) {
  std::deque<ChunkOutcome> taken;
  {
    std::lock_guard lk(state_->lock);
    taken.swap(state_->finished);
  }
  // Failures count as ended too.
  outstanding_ -= taken.size();
  std::optional<StoreError> first;
  for (auto& outcome : taken) {
    if (outcome) {
      out.push_back(*outcome);
    } else if (!first) {
      first.emplace(std::move(outcome.error()));
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

asio::awaitable<std::expected<void, StoreError>> StoreTaskSet::collect_down_to(std::size_t limit,
                                                                              std::vector<ChunkStoreResult>& out) {
  for (;;) {
    // Registering before the sweep keeps an outcome that lands between the two from being missed.
    auto registration = state_->done.register_waiter();
    auto step = collect_finished(out);
    // Returns on the first error, even with tasks still outstanding.
    if (!step) co_return step;
    if (outstanding_ <= limit) co_return step;
    if (!co_await state_->done.wait(registration)) co_return std::unexpected(StoreError::internal(kTaskFailure));
  }
}

// Unlike collect_down_to, keeps collecting after an error until nothing is outstanding, then
// reports the first one.
asio::awaitable<std::expected<void, StoreError>> StoreTaskSet::collect_all(std::vector<ChunkStoreResult>& out,
                                                                           bool abort_on_error) {
  std::optional<StoreError> first;
  for (;;) {
    auto registration = state_->done.register_waiter();
    auto step = collect_finished(out);
    if (!step && !first) {
      first.emplace(std::move(step.error()));
      if (abort_on_error) abort();
    }
    if (outstanding_ == 0) break;
    if (!co_await state_->done.wait(registration)) {
      // Without a working wait the tasks can't be awaited, so they are told to stop whatever
      // abort_on_error says.
      abort();
      if (!first) first.emplace(StoreError::internal(kTaskFailure));
      break;
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return std::expected<void, StoreError>{};
}

asio::awaitable<ChunkOutcome> store_chunk_task(FragmentStoreOptions options, SharedSlice chunk,
                                               storage::Fragment header, std::uint64_t index, std::uint64_t offset,
                                               std::optional<WritePermit> permit,
                                               std::shared_ptr<const std::atomic<bool>> aborted) {
  const storage::Hash32 hash = storage::content_hash(chunk.span());
  ChunkStoreResult result{hash, index, offset};
  if (options.hash_only) co_return result;
  // Checked once, before the put: a put that has begun is not interrupted by the flag.
  if (aborted && aborted->load()) co_return std::unexpected(StoreError::internal(kTaskFailure));
  if (!options.target) co_return std::unexpected(StoreError::internal("no store to write fragments into"));
  auto put = co_await put_fragment_payload(*options.target, hash, options.tail, header, chunk.span(),
                                          options.compression, options.flags.keep_payload_locally());
  // The payload's put is over, so its permits go back before the result is reported.
  permit.reset();
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return result;
}

}  // namespace vossel::content
