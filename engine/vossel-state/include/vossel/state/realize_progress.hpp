#pragma once
// Progress of a realization (writing changes into the working copy: deletions,
// then added and modified files, or merge results) as the engine's caller
// sees it. Every task of one realization updates one shared `RealizeProgress`;
// a reporter task sends a snapshot of it as engine event 180 at once and then
// at a steady rate, however long single file operations take, and the tasks
// send event 179 for each path they handle.
//
// Counters are updated with atomic additions from any task; the reporter
// reads each on its own and without a lock, so one snapshot may mix values
// from before and after an update. `first_refused_rename` is guarded by its
// own mutex, taken for nothing else.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/periodic_ticker.hpp"

namespace vossel::state {

inline constexpr std::chrono::milliseconds kRealizeProgressInterval{100};

// A rename the file system refused: the source stays in place.
struct RefusedRename {
  std::string source;
  std::string destination;
  std::string error;
};

struct RealizeProgress {
  // Files written so far (file-writing tasks, merge-result and scratch-file
  // writers), and their bytes.
  std::atomic<std::uint64_t> files_realized{0};
  std::atomic<std::uint64_t> bytes_realized{0};
  // Deleted paths handled so far, and the deletions to handle: the Delete
  // changes plus the directories that emptied out and were removed.
  std::atomic<std::uint64_t> deletions_realized{0};
  std::atomic<std::uint64_t> deletions_total{0};
  // Merge entries that ended resolved, or with an unresolved conflict.
  std::atomic<std::uint64_t> merges_resolved{0};
  std::atomic<std::uint64_t> merges_conflicted{0};
  // File nodes the producer sent to the writers, and the sum of their sizes.
  std::atomic<std::uint64_t> files_total{0};
  std::atomic<std::uint64_t> bytes_total{0};
  // Set once the producer sent its last item.
  std::atomic<bool> producer_finished{false};
  std::atomic<std::uint64_t> refused_renames{0};

  // One written file of `bytes` bytes.
  void add_file_realized(std::uint64_t bytes);

  // Counts a refused rename and keeps the first one reported; later ones
  // only count.
  void record_refused_rename(RefusedRename rename);
  std::optional<RefusedRename> first_refused_rename() const;

  // The counters as event 180's payload.
  storage::RealizeProgressEvent snapshot() const;

 private:
  mutable std::mutex first_refused_lock_;
  std::optional<RefusedRename> first_refused_;  // guarded by first_refused_lock_
};

// Sends event 180 with a snapshot of `progress` through the current call's
// event channel (dropped outside an engine call).
void send_realize_progress(const RealizeProgress& progress);

// Sends event 179 for `path`. `action` outside 1..4 is sent as 0.
void emit_path_realized(std::string_view path, std::uint64_t size, std::uint16_t action, bool is_file);

// Sends one event 180 before it returns (so a realization that ends at once
// still reports once), then starts the ticker that sends one every `interval`
// with the counters of that moment. Its events carry the execution context of
// the task that started it and reach that call's event channel.
using RealizeProgressReporter = storage::PeriodicTicker;
asio::awaitable<RealizeProgressReporter> report_realize_progress(
    std::shared_ptr<const RealizeProgress> progress,
    std::chrono::steady_clock::duration interval = kRealizeProgressInterval);

}  // namespace vossel::state
