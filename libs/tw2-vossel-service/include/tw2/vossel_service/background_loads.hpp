#pragma once
// The two tasks that keep a project's published state in step with the
// working copy without a user action: the background load when the project
// opens, and the refresh after each batch of file-system events. Both publish
// slice by slice; their failures are one line each on the program's standard
// error (or the given writer), never a report to the front end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vossel_service/service_bridge.hpp"

namespace tw2::vossel_service {

// Publishes one slice (0 history, 1 changes, 2 branches, 3 tree, 5
// pull_state, 6 sparse) of the project.
using SlicePublisher = std::function<void(std::uint8_t slice)>;
// Writes one failure line (ending in "\n"); default: standard error.
using FailureWriter = std::function<void(std::string_view line)>;
FailureWriter standard_error_writer();

struct WatcherBatch {
  std::vector<std::filesystem::path> paths;  // absolute
  bool rescan = false;
};

// Tree, changes (a failure ends the task), history, branches, then the sizes
// and modification times of the tree's files. Blocks until done.
void run_background_loads(VosselServiceBridge& bridge, const SlicePublisher& publish,
                          const FailureWriter& failures = standard_error_writer());

// The slices the refresh published, in order (empty after a failure).
std::vector<std::uint8_t> refresh_after_fs_events(VosselServiceBridge& bridge, const WatcherBatch& batch,
                                                  const SlicePublisher& publish,
                                                  const FailureWriter& failures = standard_error_writer());

// Whether the batch changed the tree's structure: a folder appeared, a file
// turned into a folder or back, or the batch asks for a rescan. Paths that
// cannot be made relative to the root are skipped.
bool batch_changes_structure(const std::filesystem::path& root, const ArenaTree& tree, const WatcherBatch& batch);

// The repository-relative form of `path`, "/"-separated; none when it lies
// outside the root by every route (stored root, canonical root, canonical
// parent folder).
std::optional<std::string> watcher_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tw2::vossel_service
