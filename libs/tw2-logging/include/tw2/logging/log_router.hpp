#pragma once
// The log router: the process-wide collector that writes the channels "git",
// "app" and "vossel" as JSON lines into one folder each (size-rotated, every
// text redacted) and feeds LogBus::global().
//
// One router runs at a time. Destroying its handle uninstalls the collector
// and drains the writers, so a process (a test, say) may start another one
// afterwards; the lock files are released once their writer has finished.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tw2/logging/log_init_error.hpp"

namespace tw2::logging {

struct LogRouterConfig {
  std::filesystem::path log_dir;             // the data folder joined with "logs"
  std::string file_prefix = "desktop";
  std::uint64_t max_file_size = 1'048'576;   // bytes
  std::uint64_t max_files = 5;               // archives kept per channel
  bool verbose = false;
};

// True exactly when TW2_LOG is "verbose" (case-sensitive).
bool verbose_requested_by_environment();

// The folder of the application's log files: "logs" in the data folder.
std::filesystem::path log_folder(const std::filesystem::path& data_dir);

// The configuration the application uses for `data_dir`: its log folder,
// verbose from TW2_LOG.
LogRouterConfig application_log_router_config(const std::filesystem::path& data_dir);

namespace detail {
class RouterCollector;
}

// The running router. Move-only; see the file comment for what its
// destruction does. Each channel's writer gets at most 1 second to write out
// its queue; one that takes longer finishes on its own.
class LogRouter {
 public:
  LogRouter(LogRouter&&) noexcept;
  LogRouter& operator=(LogRouter&&) noexcept;
  LogRouter(const LogRouter&) = delete;
  LogRouter& operator=(const LogRouter&) = delete;
  ~LogRouter();

  // The file prefix taken in `channel` ("desktop" or "desktop-<pid>"); empty
  // for a name that is not a channel.
  std::string prefix(std::string_view channel) const;

  // Waits up to `timeout` until every queued line has been written. True
  // when all writers are idle.
  bool wait_until_written(std::chrono::milliseconds timeout) const;

 private:
  friend std::expected<LogRouter, LogInitError> init_log_router(LogRouterConfig config);
  explicit LogRouter(std::shared_ptr<detail::RouterCollector> collector);
  void shut_down();

  std::shared_ptr<detail::RouterCollector> collector_;
};

// Creates the log folder (and ancestors) and each channel's folder, lock and
// current file, installs the process-wide collector and publishes the verbose
// flag. Fails with LogDirectory, RollingWriter or AlreadyInitialized; on
// failure nothing stays running or locked. The caller prints
// "tw2-logging init failed: {message}" and goes on without log files.
std::expected<LogRouter, LogInitError> init_log_router(LogRouterConfig config);

}  // namespace tw2::logging
