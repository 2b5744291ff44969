/*
 * Keeps the latest records in a fixed ring, the oldest at head_ and the next free slot count_
 * places further, modulo the size. publish() builds and redacts the record before locking, then
 * numbers, stores and broadcasts it under one lock.
 */
#include "tw2/logging/log_bus.hpp"

#include <chrono>
#include <string>

namespace tw2::logging {

LogBus::LogBus() : ring_(kRingCapacity) {}

LogBus& LogBus::global() {
  // Leaked on purpose: threads may still log while static destructors run.
  static LogBus* bus = new LogBus();
  return *bus;
}

std::uint64_t LogBus::publish(const Event& event) {
  // The time is read before the lock, so ids and timestamps of two threads can disagree in order.
  LogRecord record = make_log_record(event, unix_millis(std::chrono::system_clock::now()));
  std::lock_guard lock(ring_mutex_);
  record.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t id = record.id;
  const bool subscribed = broadcast_.receiver_count() > 0;
  LogRecord* slot;
  // When full, the oldest slot is reused: head_ 4999 wraps to 0 and count_ stays 5000.
  if (count_ == ring_.size()) {
    slot = &ring_[head_];
    head_ = (head_ + 1) % ring_.size();
  } else {
    slot = &ring_[(head_ + count_) % ring_.size()];
    ++count_;
  }
  if (subscribed) {
    *slot = record;
    broadcast_.send(std::move(record));
  } else {
    *slot = std::move(record);
  }
  return id;
}

std::vector<LogRecord> LogBus::snapshot() const {
  std::lock_guard lock(ring_mutex_);
  std::vector<LogRecord> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

void LogBus::clear() {
  std::lock_guard lock(ring_mutex_);
  // Resetting the indices alone would leave the old texts in their slots.
  for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) % ring_.size()] = LogRecord{};
  head_ = 0;
  count_ = 0;
}

LogReceiver LogBus::subscribe() {
  std::lock_guard lock(ring_mutex_);
  return broadcast_.subscribe();
}

}  // namespace tw2::logging
