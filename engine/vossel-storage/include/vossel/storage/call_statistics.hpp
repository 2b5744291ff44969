#pragma once
// The engine's statistics counters: 34 unsigned counts of what commit work
// did (files, fragments, local and remote store figures), in the order event
// 231 carries them. Any task adds to them with relaxed atomic additions; a
// reader takes a snapshot, which is not one instant across counters (each
// counter is read once).
//
// An operation that reports its statistics takes a snapshot when it starts
// and another when it ends, and sends the difference as event 231; a counter
// that went down in between reports 0, never a wrapped value. The counters
// are the engine's, not a call's: calls running at the same time see each
// other's work in their differences.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vossel/storage/engine_events.hpp"

namespace vossel::storage {

// Places of the counters, in the event's order.
enum class CallCounter : std::size_t {
  FilesAdded = 0,
  FilesModified,
  FilesDeleted,
  FilesMoved,
  FilesCopied,
  DirectoriesDeleted,
  FilesRead,
  BytesRead,
  FilesCommitted,
  BytesCommitted,
  FragmentsProduced,
  BytesProduced,
  FragmentsAlreadyStored,
  BytesAlreadyStored,
  FragmentsProcessed,
  BytesProcessed,
  Payloads,
  PayloadBytesStored,
  PayloadBytesIn,
  Lists,
  ListBytes,
  FragmentsDeduplicatedWithoutCache,
  BytesDeduplicatedWithoutCache,
  LocalMetadataEntries,
  Unread,
  LocalPayloads,
  LocalBytesWritten,
  RemoteStoreUsed,
  FragmentsCopiedOnServer,
  FragmentsPut,
  BytesTransferred,
  FragmentsAlreadyDurable,
  FragmentsLocalOnly,
  FragmentsFailed,
};

inline constexpr std::size_t kCallCounterCount = 34;

using CallStatisticsSnapshot = std::array<std::uint64_t, kCallCounterCount>;

class CallStatistics {
 public:
  void add(CallCounter counter, std::uint64_t amount) {
    counters_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
  }
  CallStatisticsSnapshot snapshot() const {
    CallStatisticsSnapshot out{};
    for (std::size_t i = 0; i < kCallCounterCount; ++i) out[i] = counters_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kCallCounterCount> counters_{};
};

inline constexpr EngineEventKind kCallStatisticsEvent = static_cast<EngineEventKind>(231);

// The process's counters; never destroyed before the last engine task.
inline CallStatistics& engine_statistics() {
  static CallStatistics* const counters = new CallStatistics();
  return *counters;
}

// Kind 231: each counter's increase over an operation.
struct CallStatisticsEvent {
  CallStatisticsSnapshot counters{};
  bool operator==(const CallStatisticsEvent&) const = default;
};

// `after - before` per counter, 0 where a counter went down.
inline CallStatisticsSnapshot statistics_difference(const CallStatisticsSnapshot& before,
                                                    const CallStatisticsSnapshot& after) {
  CallStatisticsSnapshot out{};
  for (std::size_t i = 0; i < kCallCounterCount; ++i) out[i] = after[i] > before[i] ? after[i] - before[i] : 0;
  return out;
}

}  // namespace vossel::storage
