#pragma once
// The project watcher: notices changes that other programs make to an open
// project (working-copy files created, changed, removed or renamed, and the
// few files of the version-control state folder that show the repository
// itself moved on) and hands them to a handler in debounced batches.
//
// Three parties: the platform watcher's thread filters raw events; one
// debounce task on the given executor (behind a strand of its own) gathers
// them into batches; each handler call is a task of its own on the executor.
// They share only an unbounded queue (own mutex) and the suppression counter
// (read atomically). Batches are handed over by value.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tw2/file_events/event.hpp"

namespace tw2::vcs {

// What the caller decides about one project.
struct WatchConfig {
  // The version-control state folder; a relative path is taken below the project folder.
  std::filesystem::path root;
  // Paths relative to `root` ("/" separators) that count exactly.
  std::vector<std::string> state_files;
  // Relative path prefixes inside `root` that count with everything below them.
  std::vector<std::string> state_prefixes;
  // Relative prefix inside `root` under which nested repositories keep their own state.
  std::optional<std::string> nested_state_prefix;
  // A batch goes out this long after the last event...
  std::chrono::milliseconds quiet_period{300};
  // ...but never later than this after its first event.
  std::chrono::milliseconds batch_deadline{2000};
};

// Most paths one set of a batch carries; beyond it the set only says "overflowed".
inline constexpr std::size_t kWatchBatchPathLimit = 1024;

// One path set of a batch: absolute paths, unique, sorted component by component.
struct WatchPathSet {
  std::set<std::filesystem::path> paths;
  // Set when more than kWatchBatchPathLimit paths arrived; `paths` is then empty.
  bool overflowed = false;

  // Adds `path` unless the set overflowed already. When the set would then
  // hold more than kWatchBatchPathLimit paths, it empties and overflows.
  void insert(const std::filesystem::path& path);
  // Empties the set and marks it overflowed (anything may have changed).
  void mark_overflowed();

  bool operator==(const WatchPathSet&) const = default;
};

struct WatchBatch {
  // Working-copy paths (outside any state folder) created, removed or renamed.
  WatchPathSet structural;
  // Every relevant path of any considered event, working copy and state files alike.
  WatchPathSet changed;
};

// Called once per batch; each call runs as a task of its own on the watcher's
// executor and may outlive the watcher.
using WatchHandler = std::function<asio::awaitable<void>(WatchBatch)>;

// Raised by the project's own code around writes it must not be told about;
// while it is not zero every event is ignored.
using WatchSuppressionCounter = std::atomic<std::uint64_t>;

// Whether `path` (absolute) matters: an ordinary working-copy path, or, inside
// a state folder, one of the configured state files or prefixes (also those of
// nested repositories under `nested_state_prefix`). A state folder is
// `config.root` itself, or the nearest proper ancestor of `path` with the
// same final name (the same folder reached through another path).
// `config.root` must be absolute, as start_project_watcher resolves it.
bool is_watched_path(const std::filesystem::path& path, const WatchConfig& config);

// A running watcher. Releasing it stops the platform watcher (joining its
// thread); the debounce task then ends by itself, dropping pending paths.
// Handler tasks already started run to their end.
class ProjectWatcher {
 public:
  struct State;  // platform watcher and queue (defined in the source)

  explicit ProjectWatcher(std::unique_ptr<State> state);
  ProjectWatcher(ProjectWatcher&&) noexcept;
  ProjectWatcher& operator=(ProjectWatcher&&) noexcept;
  ~ProjectWatcher();

 private:
  std::unique_ptr<State> state_;
};

// Starts watching `project_folder` recursively. The folder and `config.root`
// are resolved to canonical absolute paths when possible. Batches go to
// `handler`; events are ignored while `suppression` (may be null) is not
// zero. The executor's execution context must outlive the returned watcher.
// Fails when the platform watcher cannot start.
std::expected<ProjectWatcher, file_events::WatchError> start_project_watcher(
    const std::filesystem::path& project_folder, WatchConfig config, WatchHandler handler,
    std::shared_ptr<const WatchSuppressionCounter> suppression, const asio::any_io_executor& executor);

}  // namespace tw2::vcs
