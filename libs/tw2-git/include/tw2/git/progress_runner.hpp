#pragma once
// Running a long git command whose progress lines (git's and git-lfs's, on
// either stream, updated with carriage returns) become live progress.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// Splits a pipe's bytes into lines: a line ends at LF or CR, empty lines are
// skipped, bytes that are not UTF-8 become U+FFFD. Lines have no length limit.
class PipeLineSplitter {
 public:
  // `on_line(line, ended)`: `ended` is false only for a last line without an ending.
  using Callback = std::function<void(std::string_view line, bool ended)>;
  explicit PipeLineSplitter(Callback on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  // Emits a pending partial line.
  void finish();

 private:
  Callback on_line_;
  std::string pending_;
};

// A caller's own handling of each output line (without its line end), in place
// of the standard parse-and-offer handling.
using ProgressLineHandler = std::function<void(std::string_view line, const ProgressSender& progress)>;

// Runs `command` like run_git_command, reading both streams line by line while
// git runs and offering the updates of parse_progress_line (or calling
// `handler`) without ever waiting. The resulting texts are the collected lines
// joined with LF (no final LF). Accepted exit codes are not consulted: only 0
// succeeds. A failure's text is standard error, else standard output (when not
// blank), else the blank standard error. Once git has exited, cancellation and
// the time-out are no longer watched and the remaining lines are still handled.
GitExpected<GitOutput> run_git_with_progress(GitCommand command, const vcs::CancellationToken& cancel,
                                             const ProgressSender& progress, const ProgressLineHandler& handler = {});

// The updates of one line: none, [message], or [message, percent]. Pure.
std::vector<ProgressUpdate> parse_progress_line(std::string_view line);

// GB 1e9, MB 1e6, KB 1e3; every other unit text 1.
std::uint64_t lfs_unit_multiplier(std::string_view unit);

// "2.5 GB", "1.5 MB", "1 KB", "999 B".
std::string format_byte_count(std::uint64_t bytes);

}  // namespace tw2::git
