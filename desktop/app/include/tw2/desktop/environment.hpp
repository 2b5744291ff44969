#pragma once
// The program's environment at start: the data folder, the test-environment
// mark, the command line and the restart marker. Reads the process
// environment on each call (no caching); any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw2::desktop {

// Where the program keeps its own files. `TW2_DATA_DIR` when set and not
// empty; otherwise `$XDG_DATA_HOME` (default "<home>/.local/share") joined
// with "tarnwick". The home folder is `HOME`, else the password database's
// entry; without either the error names the missing home folder (never a
// relative or shared folder). A variable that is not UTF-8 counts as unset.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// True when `TW2_DATA_DIR` or `TW2_TEST_PORT` exists (any value, also empty).
bool is_test_environment();

struct StartArguments {
  bool minimized = false;
  bool crash_reporter_server = false;
};

// Each argument compared whole: "--minimized" after the first (the program's
// own name) only, "--crash-reporter-server" in any position, the first too.
StartArguments parse_start_arguments(std::span<const std::string> argv);

// False when some argument after the first is "--minimized".
bool should_show_for_second_instance(std::span<const std::string> argv);

// The data folder joined with "restarted-by-update".
std::filesystem::path restart_marker_path(const std::filesystem::path& data_dir);

// The marker's age, deleting the marker in every case; nothing when it does
// not exist, cannot be read or lies in the future. Kept to the nanosecond:
// an age a fraction past a whole second must not compare as that second.
std::optional<std::chrono::nanoseconds> read_restart_marker_age(const std::filesystem::path& marker);

// `minimized` from the command line, unless an update restarted the program
// within the last 600 seconds.
bool decide_started_minimized(bool minimized_argument, const std::filesystem::path& data_dir);

}  // namespace tw2::desktop
