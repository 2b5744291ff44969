#pragma once
// The in-memory log bus: the most recent records of the process for the
// front end's log view, and live subscriptions to new ones.
//
// Locking: `ring_mutex_` guards the ring and serialises publish, snapshot,
// clear and subscribe, so id order, ring order and broadcast order agree.
// Lock order: ring_mutex_, then the broadcast channel's own mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tw2/logging/broadcast.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_record.hpp"

namespace tw2::logging {

using LogReceiver = BroadcastReceiver<LogRecord>;

class LogBus {
 public:
  static constexpr std::size_t kRingCapacity = 5'000;
  static constexpr std::size_t kBroadcastCapacity = 1'024;

  // A bus of its own (tests); the program uses global().
  LogBus();
  LogBus(const LogBus&) = delete;
  LogBus& operator=(const LogBus&) = delete;

  // The process's bus, created on first use and never destroyed.
  static LogBus& global();

  // Builds the event's record (texts redacted, on the calling thread), gives
  // it the next id, stores it (dropping the oldest past kRingCapacity) and
  // sends a copy to the subscribers, if any. Returns the id.
  std::uint64_t publish(const Event& event);

  // Copies of the stored records, oldest first.
  std::vector<LogRecord> snapshot() const;

  // Removes every stored record; ids go on from where they were.
  void clear();

  // A receiver of every record published after this call.
  LogReceiver subscribe();

 private:
  mutable std::mutex ring_mutex_;
  std::vector<LogRecord> ring_;  // kRingCapacity slots, allocated once; guarded by ring_mutex_
  std::size_t head_ = 0;         // slot of the oldest record; guarded by ring_mutex_
  std::size_t count_ = 0;        // guarded by ring_mutex_
  std::atomic<std::uint64_t> next_id_{0};
  BroadcastSender<LogRecord> broadcast_{kBroadcastCapacity};
};

}  // namespace tw2::logging
