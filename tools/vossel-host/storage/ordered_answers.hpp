#pragma once
// The answers of one synchronous gRPC stream, written in the order their
// items came by a thread of the stream's own while its handler goes on
// reading: an answer may wait for a store flush without holding up the
// reading of the next items.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace vossel_host {

template <class Response, class Stream>
class OrderedAnswers {
 public:
  explicit OrderedAnswers(Stream* stream) : stream_(stream), writer_([this] { write_loop(); }) {}
  // Waits until every answer is written (or dropped, once the stream took no more).
  ~OrderedAnswers() {
    drain();
    {
      std::lock_guard held(lock_);
      closing_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  OrderedAnswers(const OrderedAnswers&) = delete;
  OrderedAnswers& operator=(const OrderedAnswers&) = delete;

  // The number of the next item's answer, to be given to `fill`.
  std::uint64_t reserve() {
    std::lock_guard held(lock_);
    slots_.emplace_back();
    return first_ + slots_.size() - 1;
  }
  void fill(std::uint64_t seq, Response answer) {
    std::lock_guard held(lock_);
    slots_[seq - first_] = std::move(answer);
    changed_.notify_all();
  }
  // Waits until every answer reserved so far is written or dropped.
  void drain() {
    std::unique_lock held(lock_);
    changed_.wait(held, [this] { return slots_.empty() && !writing_; });
  }
  // The stream took no more answers.
  bool broken() {
    std::lock_guard held(lock_);
    return !writable_;
  }

 private:
  void write_loop() {
    std::unique_lock held(lock_);
    for (;;) {
      changed_.wait(held, [this] { return (!slots_.empty() && slots_.front()) || (closing_ && slots_.empty()); });
      if (slots_.empty()) return;
      Response answer = std::move(*slots_.front());
      slots_.pop_front();
      ++first_;
      writing_ = true;
      const bool writable = writable_;
      held.unlock();
      const bool ok = writable && stream_->Write(answer);
      held.lock();
      writing_ = false;
      if (!ok) writable_ = false;
      changed_.notify_all();
    }
  }

  Stream* stream_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::optional<Response>> slots_;  // oldest first; empty until filled
  std::uint64_t first_ = 0;                    // the number of the oldest slot
  bool writing_ = false;
  bool writable_ = true;
  bool closing_ = false;
  std::thread writer_;  // last: starts once the rest is made
};

}  // namespace vossel_host
