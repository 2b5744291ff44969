#pragma once
// A statistics scope over the engine's store counters: made when an
// operation starts (the bracket of a file-system operation holds one from
// its start to its finish), it sends engine event 231 when it ends, carrying
// each counter's increase since it began (0 for a counter that went down).
// Without an execution context at the end (the call that owns the events is
// gone) nothing is sent. One owner; not shared between threads.

#include "vossel/storage/call_statistics.hpp"

namespace vossel::storage {

class StoreStatisticsScope {
 public:
  StoreStatisticsScope();
  ~StoreStatisticsScope();
  StoreStatisticsScope(const StoreStatisticsScope&) = delete;
  StoreStatisticsScope& operator=(const StoreStatisticsScope&) = delete;

  // Sends the event now (once); the destructor then sends nothing.
  void report();
  // Ends the scope without sending anything: for an owner that reports the
  // same span itself, so that the caller does not get the figures twice.
  void discard();

 private:
  CallStatisticsSnapshot baseline_;
  bool ended_ = false;
};

// The event a scope sends: `after - before` per counter.
CallStatisticsEvent store_statistics_delta(const CallStatisticsSnapshot& before, const CallStatisticsSnapshot& after);

// Takes a fresh snapshot of the engine's counters and sends event 231 with
// their increase since `baseline` through the current execution context;
// nothing without one. Never fails.
void report_store_statistics_delta(const CallStatisticsSnapshot& baseline);

}  // namespace vossel::storage
