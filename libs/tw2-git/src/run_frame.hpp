#pragma once
// The frame shared by every logged git runner: start event, repository lock,
// mutation counter and end event around the run's own body.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/git/process_command.hpp"
#include "tw2/git/run_log.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/log_context.hpp"

namespace tw2::git::detail {

vcs::VcsError io_error(std::error_code code, std::string text = {});
vcs::VcsError cancelled_error();
vcs::VcsError timeout_error();
vcs::VcsError command_failed(std::int32_t exit_code, std::string text);
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

std::optional<std::chrono::steady_clock::time_point> deadline_of(const GitCommand& command);

// What index.lock looked like just before git started, so that after a
// cancellation only a lock that this git (or its helpers) made is removed.
struct IndexLockSnapshot {
  bool armed = false;  // false for Unserialized commands
  std::filesystem::path lock_path;
  bool existed = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec started{};  // coarse wall clock, the clock file times come from
};
IndexLockSnapshot snapshot_index_lock(const GitCommand& command);
// Removes the lock when it exists, is not the file seen before the start and
// was last changed at or after the start, as far as the coarsest file times
// (two-second steps) tell. Failures are ignored.
void remove_new_index_lock(const IndexLockSnapshot& snapshot);

// Runs `body` (returning GitExpected<T>) inside the frame; `log_ok` writes the
// success end event.
template <class T, class Body, class LogOk>
GitExpected<T> with_run_frame(const GitCommand& command, Body&& body, LogOk&& log_ok) {
  GitRunLog log = log_git_command_event(command.args, command.current_dir);
  logging::TimingScope timing = logging::open_timing_scope();
  auto lock = command.repo_lock;
  const GitLockMode mode = command.lock_mode;
  auto counter = git_command_is_mutating(command);
  // Released on unwinding too: a body that throws must not leave every later
  // run of the repository waiting.
  std::unique_lock<RepoLock> held;
  if (mode != GitLockMode::Unserialized && lock)
    held = std::unique_lock<RepoLock>(*lock);  // not raced against cancellation: a cancelled run still waits its turn
  logging::mark_timing_scope(timing);
  GitExpected<T> result = body();
  if (held) held.unlock();
  logging::close_timing_scope(timing);
  if (counter) counter->fetch_add(1, std::memory_order_acq_rel);
  if (result) {
    log_ok(log, *result);
  } else {
    log_git_command_outcome(log, result.error());
  }
  return result;
}

}  // namespace tw2::git::detail
