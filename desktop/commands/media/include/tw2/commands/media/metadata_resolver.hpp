#pragma once
// The metadata resolver: `resolve_metadata` queues one metadata job per file
// of a folder (or per listed entry) on the thumbnail scheduler under the
// caller "metadata-resolver-full" or "metadata-resolver-changes";
// `cancel_metadata_resolver` withdraws both. The jobs' results are collected
// in a shared buffer that a flusher hands over in batches every period.
//
// Locking: the buffer's mutex is held only to append one update or to swap
// the list out, never while applying.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

namespace tw2::commands::media {

struct ResolvedMetadataUpdate {
  std::string rel_path;
  nlohmann::json metadata;
  std::uint64_t repository_index = 0;
  bool is_working_copy = false;
};

struct MetadataRunShared {
  MetadataRunShared(std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> paths,
                    std::uint64_t total_jobs)
      : entry_paths(std::move(paths)), total(total_jobs) {
    // A run without jobs is finished from the start, so its flusher ends.
    if (total == 0) done.store(true, std::memory_order_release);
  }
  const std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> entry_paths;
  std::mutex mutex;
  std::vector<ResolvedMetadataUpdate> updates;
  std::atomic<std::uint64_t> finished{0};
  std::atomic<bool> done{false};
  const std::uint64_t total;
};

// The completion of a run's jobs: collects metadata and counts the jobs.
file_metadata::ThumbnailCompletion record_resolved_metadata(std::shared_ptr<MetadataRunShared> shared);
// Every `period` hands what was collected to `apply` (empty batches are
// dropped); ends after the run is done and the rest was handed over.
void flush_resolved_metadata(std::shared_ptr<MetadataRunShared> shared,
                             const std::function<void(std::vector<ResolvedMetadataUpdate>)>& apply,
                             std::chrono::milliseconds period = std::chrono::milliseconds(500));

void install_metadata_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

}  // namespace tw2::commands::media
