#pragma once
// The command log scope of one engine call: a start record, message records
// and exactly one end record, all to the log target "vossel" at information
// level. Texts from errors pass the log's redaction before they are written.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tw2/vcs/vcs_error.hpp"

namespace tw2::vossel {

inline constexpr std::string_view kVosselLogTarget = "vossel";

// The 6-character identifier of scope number `n`: character i is
// "abcdefghijklmnopqrstuvwxyz234567"[(n >> 5·i) & 31] (only 30 bits count).
std::string command_scope_id(std::uint64_t n);

// Move-only; the end functions consume it, so one scope writes one end record.
struct CommandLogScope {
  std::string id;
  std::string cmd;
  std::chrono::steady_clock::time_point started;
  bool include_full_stderr = false;

  CommandLogScope(std::string scope_id, std::string name) : id(std::move(scope_id)), cmd(std::move(name)) {}
  CommandLogScope(const CommandLogScope&) = delete;
  CommandLogScope& operator=(const CommandLogScope&) = delete;
  CommandLogScope(CommandLogScope&&) = default;
  CommandLogScope& operator=(CommandLogScope&&) = default;
};

// Takes the next identifier of the process-wide counter, writes the start
// record (ev, id, cmd, parent_id) and fixes the full-error-text flag from the
// logging set-up's verbose switch.
CommandLogScope log_backend_op_start(std::string_view name);
// A message record (message, parent_id = the scope's id).
void log_backend_op_message(const CommandLogScope& scope, std::string_view text);
// The successful end record (ev, id, cmd, duration_ms, outcome "ok").
void log_backend_op_end(CommandLogScope scope);
// The failed end record: outcome, exit_code (-1 unless a command failure),
// error_kind, error_class, stderr_snippet, and stderr_full when the flag is set.
void log_backend_op_failure(CommandLogScope scope, const vcs::VcsError& error);

// Whole milliseconds in `elapsed`, rounded down.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace tw2::vossel
