#pragma once
// A statistics scope over the engine's store counters: made when an
// operation starts (the commit of links and messages, the bracket of a
// file-system operation), it sends engine event 231 when it ends, carrying
// each counter's increase since it began (0 for a counter that went down).
// Without an execution context at the end (the call that owns the events is
// gone) nothing is sent. One owner; not shared between threads.

#include "vossel/storage/call_statistics.hpp"

namespace vossel::interface {

class StoreStatisticsScope {
 public:
  StoreStatisticsScope();
  ~StoreStatisticsScope();
  StoreStatisticsScope(const StoreStatisticsScope&) = delete;
  StoreStatisticsScope& operator=(const StoreStatisticsScope&) = delete;

  // Sends the event now (once); the destructor then sends nothing.
  void report();

 private:
  storage::CallStatisticsSnapshot baseline_;
  bool reported_ = false;
};

// The event a scope sends: `after - before` per counter.
storage::CallStatisticsEvent store_statistics_delta(const storage::CallStatisticsSnapshot& before,
                                                    const storage::CallStatisticsSnapshot& after);

}  // namespace vossel::interface
