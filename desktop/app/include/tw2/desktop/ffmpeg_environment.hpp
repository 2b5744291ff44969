#pragma once
// The ffmpeg that the video commands use: found once, lazily, and kept per
// application state until a refresh or a user's choice replaces it.
//
// Threads: `FfmpegCache::get` blocks while it locates (one look-up at a time
// per cache; others wait and then see its record), so callers run it on
// the task runtime, never on the main thread. Any thread otherwise.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw2::desktop {

// What the located ffmpeg reports about itself.
struct FfmpegFacts {
  std::string version;                // first line of "ffmpeg -version"
  std::vector<std::string> encoders;  // names from "ffmpeg -encoders", in its order
};

struct FfmpegEnvironment {
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const FfmpegFacts> facts;  // null when the probe failed
  bool not_found = false;                    // no candidate at all
};

// Where the locator looks, in this order: the user's setting, the override
// variable, every folder of the search path, then the fixed folders.
struct FfmpegSearch {
  std::optional<std::string> setting;
  std::optional<std::string> override_path;  // `TW2_FFMPEG`
  std::string search_path;                   // `PATH`
  std::vector<std::filesystem::path> folders{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  std::chrono::milliseconds probe_limit{10'000};
};

// The search of this process: `setting`, `TW2_FFMPEG` and `PATH` (empty
// values count as unset).
FfmpegSearch ffmpeg_search(std::optional<std::string> setting);

// The first candidate that is an executable regular file, probed. Blocking.
FfmpegEnvironment locate_ffmpeg(const FfmpegSearch& search);

class FfmpegCache {
 public:
  using Locator = std::function<FfmpegEnvironment(const std::optional<std::string>& setting)>;
  // The default locator searches this process's environment.
  explicit FfmpegCache(Locator locate = {});

  // A closed cache gives the not-found record at once. Otherwise the cached
  // record, unless there is none or `refresh`: then the `ffmpeg_path` setting
  // is read from `settings_file` and the locator runs; a locator that throws
  // gives the failed record (no path, not-found mark clear), cached too.
  FfmpegEnvironment get(const std::filesystem::path& settings_file, bool refresh);
  // Replaces the record without a look-up (an ffmpeg the user chose).
  void store(FfmpegEnvironment environment);
  void close() { closed_.store(true); }

 private:
  Locator locate_;
  std::mutex mutex_;  // held across a look-up
  std::optional<FfmpegEnvironment> cached_;
  std::atomic<bool> closed_{false};
};

}  // namespace tw2::desktop
