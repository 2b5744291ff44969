/*
 * Settles where the program keeps its data and whether its window shows at start. The data folder
 * comes from the first usable source among TW2_DATA_DIR, XDG_DATA_HOME, HOME and the password
 * database. The restart marker sits in that folder, and deciding on a minimized start consumes it,
 * so a second call normally falls back to the argument alone.
 */
#include "tw2/desktop/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

// A value that is not UTF-8 text counts as unset: the folder's path reaches
// JSON replies and settings, which hold text only.
const char* text_variable(const char* name) {
  const char* value = std::getenv(name);
  return value && dispatch::is_valid_utf8(value) ? value : nullptr;
}

}  // namespace

std::expected<fs::path, std::string> resolve_app_data_dir() {
  // An empty value is treated as unset: an empty path would put the program's
  // files in whatever the working folder happens to be.
  if (const char* dir = text_variable("TW2_DATA_DIR"); dir && *dir) return fs::path(dir);
  // A relative XDG_DATA_HOME is skipped, since it would depend on the working folder; TW2_DATA_DIR
  // may be relative.
  if (const char* xdg = text_variable("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "tarnwick";
  std::string home;
  if (const char* h = text_variable("HOME"); h && *h) {
    home = h;
  } else {
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry exists, so found must be checked. pw_dir points into
    // buffer and is copied before buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty() || !fs::path(home).is_absolute())
    return std::unexpected(std::string("no home folder: HOME is not set and the user has no home in the password database"));
  return fs::path(home) / ".local" / "share" / "tarnwick";
}

bool is_test_environment() { return std::getenv("TW2_DATA_DIR") || std::getenv("TW2_TEST_PORT"); }

StartArguments parse_start_arguments(std::span<const std::string> argv) {
  StartArguments out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--crash-reporter-server") out.crash_reporter_server = true;
    else if (i > 0 && a == "--minimized") out.minimized = true;
  }
  return out;
}

bool should_show_for_second_instance(std::span<const std::string> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--minimized") return false;
  return true;
}

fs::path restart_marker_path(const fs::path& data_dir) { return data_dir / "restarted-by-update"; }

std::optional<std::chrono::nanoseconds> read_restart_marker_age(const fs::path& marker) {
  std::error_code read_error, remove_error;
  auto written = fs::last_write_time(marker, read_error);
  // Removed after its time is read and whatever its age, so that an old marker does not linger
  // into later starts.
  fs::remove(marker, remove_error);
  if (read_error) return std::nullopt;
  auto now = fs::file_time_type::clock::now();
  // A clock set back can put the marker in the future; the negative age would otherwise pass as
  // recent.
  if (written > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - written);
}

bool decide_started_minimized(bool minimized_argument, const fs::path& data_dir) {
  auto age = read_restart_marker_age(restart_marker_path(data_dir));
  // After 599 seconds the window shows despite --minimized; after 601 the argument decides.
  if (age && *age <= std::chrono::seconds(600)) return false;
  return minimized_argument;
}

}  // namespace tw2::desktop
