#pragma once
// The start-up step of crash reporting. Main thread, before other threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tw2::desktop {

// Runs when `crash_reports` in the data folder's "application.ini" is absent
// or true and the build has a valid crash-report address: starts this
// executable as the crash-report server and installs the crash handler.
// Problems are one line on standard error each; the program goes on.
void start_crash_reporting(const std::filesystem::path& data_dir);

// The process started with "--crash-reporter-server": serves its parent until
// it goes; returns the exit code.
int run_crash_reporter_server_process(const std::filesystem::path& data_dir);

// `--force-crash`: prints the notice and starts the detached crash thread.
// The error is the system's when that thread cannot be started.
std::expected<void, std::string> start_force_crash(std::span<const std::string> args);

}  // namespace tw2::desktop
