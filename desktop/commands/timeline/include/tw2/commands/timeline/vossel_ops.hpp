#pragma once
// The Vossel clone, sign-in and server-connection commands (their Vossel
// work through the seam of timeline_env.hpp), and the two system commands:
// clearing a file's write protection and opening the task manager.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/commands/timeline/timeline_env.hpp"

namespace tw2::commands::timeline {

// Adds the owner-write bit to a file inside one of `project_roots`, other
// bits unchanged. The path must be absolute without ".."; a link is followed
// to its target when that lies inside a project as well, and the link itself
// is left as it is. Errors: "could not clear write protection: " followed by
// the reason.
std::expected<void, std::string> clear_file_write_protection(const std::filesystem::path& path,
                                                             const std::vector<std::filesystem::path>& project_roots);

// The task managers tried, in order, in the absolute folders of PATH.
inline const std::vector<std::string> kTaskManagers = {"gnome-system-monitor", "plasma-systemmonitor", "ksysguard",
                                                       "xfce4-taskmanager", "mate-system-monitor", "lxtask"};
// Starts the first of `candidates` found as a program file and does not wait
// for it; it gets the standard streams only, no blocked signal and SIGPIPE at
// its default. Errors: "could not open Activity Monitor: " followed by the
// system's text.
std::expected<void, std::string> open_task_manager(const std::vector<std::string>& candidates);

// vossel_clone_repo, vossel_needs_login, vossel_login,
// vossel_server_connection, clear_file_write_protection, open_task_manager.
void install_vossel_ops_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);

}  // namespace tw2::commands::timeline
