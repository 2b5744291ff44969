#pragma once
// Import by drop: the page streams dropped files into a project folder
// through `import_drop_start`, `import_drop_plan`, `import_drop_mkdir`,
// `import_drop_open`, `import_drop_write`, `import_drop_close` and
// `include_dropped_paths`.
//
// Every file is written under a temporary name beside its destination and
// moved into place only when it is closed (after an fsync), so a crash or a
// kill never leaves a truncated file under the destination's name. A new
// file never replaces an entry that appeared meanwhile. Handles idle longer
// than the registry's limit are discarded.
//
// Locking: the registry's one mutex is held for a whole chunk write, so
// chunks of all handles are written one at a time. The plan and the chunk
// writes run on the blocking pool (MediaState::spawn_blocking).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

class OpenDropRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OpenDropRegistry(std::chrono::milliseconds idle_limit = std::chrono::minutes(10),
                            std::function<Clock::time_point()> now = [] { return Clock::now(); });
  ~OpenDropRegistry();  // discards what is still open

  // Opens `destination` for writing and returns the handle. Without
  // `overwrite` an existing entry fails ("{dest}: File exists"); with it an
  // existing entry must be writable. Errors: "{dest}: {error}".
  std::expected<std::string, std::string> open(const std::filesystem::path& destination, bool overwrite);
  // Appends the chunk; closes (moves into place) when `close`.
  std::expected<void, std::string> write(const std::string& handle, std::string_view chunk, bool close);
  // Keeps or discards; an unknown handle does nothing.
  std::expected<void, std::string> close(const std::string& handle, bool discard);
  std::size_t size();

 private:
  struct OpenDrop {
    std::filesystem::path write_path, final_path;
    bool replace = false;  // the destination existed and is replaced
    int fd = -1;
    Clock::time_point used;
  };
  // Closes and removes drops idle past the limit. Holds mutex_.
  void expire_locked();
  static std::expected<void, std::string> finish(OpenDrop& drop);
  static void discard(OpenDrop& drop);

  std::chrono::milliseconds idle_limit_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, OpenDrop> drops_;
};

// Answers for names about to be written into `folder`: none (keep) or the
// free name ("shot.png" -> "shot_1.png", "take_009.exr" -> "take_010.exr").
std::vector<std::optional<std::string>> run_drop_plan_job(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& names);

void install_import_drop_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state,
                                  std::shared_ptr<OpenDropRegistry> drops);

}  // namespace tw2::commands::media
