/*
 * Groups waiting writes into batches that share a flush. after_commit starts a flush or leaves its
 * waiter in waiting_; the completion handler in start answers the batch, then starts the next
 * until nobody waits. Flushes and callbacks run without lock_ held.
 */
#include "storage/commit_queue.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <future>

#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel_host {

namespace {

asio::awaitable<std::optional<std::string>> flush(std::shared_ptr<vossel::store::ImmutableStorage> immutable,
                                                  vossel::mutable_store::MutableStorage* mutable_store) {
  if (mutable_store) {
    auto flushed = co_await mutable_store->flush_behind(std::move(immutable));
    if (!flushed) co_return flushed.error().display();
    co_return std::nullopt;
  }
  auto flushed = co_await immutable->flush_store(1, 0);
  if (!flushed) co_return flushed.error().display();
  co_return std::nullopt;
}

}  // namespace

CommitQueue::CommitQueue(asio::thread_pool& pool, std::shared_ptr<vossel::store::ImmutableStorage> immutable,
                         vossel::mutable_store::MutableStorage* mutable_store)
    : pool_(pool), immutable_(std::move(immutable)), mutable_(mutable_store) {}

void CommitQueue::after_commit(Done done, bool with_mutable) {
  std::vector<Waiter> batch;
  {
    std::lock_guard held(lock_);
    waiting_.push_back(Waiter{std::move(done), with_mutable});
    // The running flush may have begun before this write, so it cannot vouch for it.
    if (running_) return;
    running_ = true;
    batch.swap(waiting_);
  }
  start(std::move(batch));
}

// Not for use inside a `done` callback: the next flush starts only after the batch's callbacks
// return, so the wait would never end.
std::optional<std::string> CommitQueue::wait_commit(bool with_mutable) {
  std::promise<std::optional<std::string>> flushed;
  auto result = flushed.get_future();
  after_commit([&flushed](std::optional<std::string> error) { flushed.set_value(std::move(error)); }, with_mutable);
  return result.get();
}

void CommitQueue::start(std::vector<Waiter> batch) {
  // One waiter asking is enough: with flags false, true, false, all three wait for the mutable
  // store too and get its error.
  const bool with_mutable =
      mutable_ && std::any_of(batch.begin(), batch.end(), [](const Waiter& w) { return w.with_mutable; });
  asio::co_spawn(pool_, flush(immutable_, with_mutable ? mutable_ : nullptr),
                 [this, batch = std::move(batch)](std::exception_ptr failed,
                                                  std::optional<std::string> error) mutable {
                   // After an exception `error` holds nullopt, which waiters would read as
                   // success.
                   if (failed) error = "store flush failed";
                   for (auto& waiter : batch) waiter.done(error);
                   std::vector<Waiter> next;
                   {
                     std::lock_guard held(lock_);
                     // Checked and cleared under one lock: a new waiter is either seen here or
                     // finds running_ false and starts a flush itself.
                     if (waiting_.empty()) {
                       running_ = false;
                       return;
                     }
                     next.swap(waiting_);
                   }
                   start(std::move(next));
                 });
}

}  // namespace vossel_host
