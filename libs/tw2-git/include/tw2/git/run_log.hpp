#pragma once
// Start and end events of git runs in the "git" log channel. Texts that can
// hold credentials pass the log's redaction rules before they are written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tw2/vcs/vcs_error.hpp"

namespace tw2::git {

struct GitOutput;

// The per-run log context made by the start event and used by the end event.
struct GitRunLog {
  std::string id;                                 // 6 characters, new_log_id()
  std::chrono::steady_clock::time_point started;
  bool full_output = false;                       // log full output texts and the pid
  bool logged = false;                            // set: no end event is written
};

// A new 6-character id: a process-wide counter written in base 32
// ("abcdefghijklmnopqrstuvwxyz234567"), least significant 5 bits first.
std::string new_log_id();

// The bracketed, quoted, escaped rendering of `args` used in the start event
// (each argument lossily decoded and redacted).
std::string render_log_args(std::span<const std::string> args);

// Writes the start event (ev "start", id, cwd, args, parent_id).
GitRunLog log_git_command_event(std::span<const std::string> args, const std::filesystem::path& current_dir);
// Success end event of a text run.
void log_git_command_end(const GitRunLog& log, const GitOutput& output);
// Success end event of a run whose output is not text: exit_code 0, only `stderr_text`.
void log_git_command_end_b(const GitRunLog& log, std::string_view stderr_text);
// Failure end event.
void log_git_command_outcome(const GitRunLog& log, const vcs::VcsError& error);

}  // namespace tw2::git
