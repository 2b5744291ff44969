#include "tw2/logging/background_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tw2::logging {

struct BackgroundWriter::State {
  State(Sink s, std::size_t cap) : sink(std::move(s)), capacity(cap) {}

  Sink sink;  // touched only by the writer thread (and destroyed with the state)
  const std::size_t capacity;

  mutable std::mutex mutex;
  std::condition_variable wake;          // writer waits for lines or stop; guarded by mutex
  mutable std::condition_variable idle;  // waiters for "nothing pending" or "ended"
  std::vector<std::string> queue;        // guarded by mutex
  // Lines taken by the writer and not yet written. Written by the writer
  // thread only; producers may read a stale (larger) value, which only makes
  // the capacity check stricter.
  std::atomic<std::size_t> in_flight{0};
  bool stopping = false;  // guarded by mutex
  bool ended = false;     // guarded by mutex
};

BackgroundWriter::BackgroundWriter(Sink sink, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(sink), capacity)) {
  thread_ = std::thread(&BackgroundWriter::run, state_);
}

BackgroundWriter::~BackgroundWriter() { stop(); }

void BackgroundWriter::run(std::shared_ptr<State> s) {
  std::vector<std::string> batch;
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    if (s->queue.empty()) break;  // stopping, and everything is written
    batch.swap(s->queue);
    s->in_flight.store(batch.size(), std::memory_order_release);
    lock.unlock();
    for (const std::string& line : batch) {
      s->sink(line);
      s->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    batch.clear();
    lock.lock();
    if (s->queue.empty()) s->idle.notify_all();
  }
  s->ended = true;
  s->idle.notify_all();
}

bool BackgroundWriter::enqueue(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    if (state_->queue.size() + state_->in_flight.load(std::memory_order_acquire) >= state_->capacity) {
      return false;
    }
    state_->queue.push_back(std::move(line));
  }
  state_->wake.notify_one();
  return true;
}

bool BackgroundWriter::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] {
    return state_->ended ||
           (state_->queue.empty() && state_->in_flight.load(std::memory_order_acquire) == 0);
  });
}

void BackgroundWriter::request_stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

bool BackgroundWriter::stop(std::chrono::milliseconds confirm_timeout) {
  if (!thread_.joinable()) return joined_;
  request_stop();
  bool ended;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->idle.wait_for(lock, confirm_timeout, [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
    return true;
  }
  // Exiting must not hang on a stuck disk; the thread owns a share of the
  // state, so it can finish (or not) on its own.
  thread_.detach();
  joined_ = false;
  return false;
}

}  // namespace tw2::logging
