#pragma once
// The project watcher's filter: from one platform event to the relevant paths.

#include <filesystem>
#include <optional>
#include <vector>

#include "tw2/file_events/event.hpp"
#include "tw2/vcs/project_watcher.hpp"

namespace tw2::vcs {

// What the filter hands to the debounce task for one platform event.
struct RawWatchBatch {
  std::vector<std::filesystem::path> structural;
  std::vector<std::filesystem::path> changed;
  // The platform lost events: both sets of the batch overflow.
  bool overflowed = false;
};

// The state folder that `path` lies in (see is_watched_path), if any.
std::optional<std::filesystem::path> find_state_root(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

// Nothing when the event carries no relevant path or is not considered
// (access and other kinds, and errors other than lost events or a reached
// watch limit, which both overflow the batch).
std::optional<RawWatchBatch> filter_watch_event(const file_events::EventResult& event, const WatchConfig& config);

}  // namespace tw2::vcs
