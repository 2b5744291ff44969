#pragma once
// What the store tells a maintenance caller about an eviction pass or a
// compaction step while it runs. Both use the same three calls, each with
// one value; they are separate types so that a sink meant for one kind of
// pass cannot be handed to the other. Calls come from the pass's own tasks,
// on any thread, and must not wait.

#include <cstdint>

namespace vossel::store {

// `begin` with the threshold when a batch starts, `advance` with the bytes a
// group task freed, `finish` with the step's freed bytes before it returns.
class CompactionProgress {
 public:
  virtual ~CompactionProgress() = default;
  virtual void begin(std::uint64_t threshold) = 0;
  virtual void advance(std::uint64_t freed) = 0;
  virtual void finish(std::uint64_t freed) = 0;
};

// Only a pass that claimed the store reports: begin(capacity),
// advance(entries evicted from one bucket), finish(total).
class EvictionProgress {
 public:
  virtual ~EvictionProgress() = default;
  virtual void begin(std::uint64_t capacity) = 0;
  virtual void advance(std::uint64_t evicted) = 0;
  virtual void finish(std::uint64_t total) = 0;
};

}  // namespace vossel::store
