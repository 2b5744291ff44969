#pragma once
// Starting a child from a ProcessCommand and driving its pipes, exit, time-out
// and cancellation from the calling thread with poll(2).
//
// A child is owned by one ChildProcess from spawn to end. The owner calls
// kill_group() on time-out or cancellation; otherwise only the system ends
// it: git gets SIGTERM when the thread that spawned it ends, the program
// killed outright among the ways, so a child is driven on the thread that
// spawned it. A child that has not been reaped when its owner is destroyed
// is handed to a background reaper, so no zombie is left behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tw2/git/process_command.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git::detail {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // -1 when the child was ended by a signal.
  int exit_code() const { return exit_code_; }

  // Ends the child's whole process group with the default termination signal,
  // unless the child is known to have exited. Does not wait for it.
  void kill_group();

  // Reaps the child if it has exited; true when it has.
  bool try_reap();

  // Ends the child's process group and waits until the child has ended
  // (SIGKILL after a grace period), so nothing it does outlives the caller's
  // locks.
  void end_and_wait();

 private:
  friend std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ProcessCommand&);
  friend struct Driver;
  void record_status(int status);
  void close_fd(int& fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
};

// Starts the process. The error is the operating system's (git missing, the
// working directory missing, out of processes).
std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ProcessCommand& command);

enum class DriveEnd : std::uint8_t { Exited, Cancelled, TimedOut, Failed };

struct DriveOutcome {
  DriveEnd end = DriveEnd::Exited;
  std::error_code error;  // Failed only
  std::string error_text; // Failed only; empty means the code's own message
  // Exited only: a read error ended the stderr pipe (read_errors_end_pipe).
  bool stderr_read_failed = false;
  // Exited only: errno of the write that stopped the input (stdin_errors_fail
  // off); 0 when all of it was written.
  int stdin_errno = 0;
};

// What to do with the child's streams while it runs.
struct DriveOptions {
  // Written to the stdin pipe (when the command pipes stdin), then closed.
  std::string_view stdin_data;
  // A write error fails the run (otherwise it only stops the writing and is
  // reported in DriveOutcome::stdin_errno).
  bool stdin_errors_fail = true;
  // Each chunk as it arrives; a returned error fails the run at once.
  std::function<std::error_code(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const vcs::CancellationToken* cancel = nullptr;
  // Once the child has exited, stop watching cancellation and the deadline
  // and only drain the pipes.
  bool drain_after_exit = false;
  // A read error on an output pipe ends that pipe, as its end would (otherwise
  // it fails the run).
  bool read_errors_end_pipe = false;
};

// Runs until both output pipes are at their end and the child has exited, or
// until cancellation, the deadline or a stream failure. On Cancelled and
// TimedOut the child's group has been signalled (kill_group) and the child
// has ended (SIGKILL to the group when SIGTERM did not end it within 3 s).
DriveOutcome drive_child(ChildProcess& child, const DriveOptions& options);

}  // namespace tw2::git::detail
