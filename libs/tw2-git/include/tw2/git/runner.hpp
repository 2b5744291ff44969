#pragma once
// Running git and capturing its output.
//
// Every runner takes a GitCommand by value (it is consumed), serialises the
// run on the repository lock unless the command is Unserialized, starts git
// with the fixed prefix and environment (process_command.hpp), honours the
// command's time-out and the caller's cancellation token, logs a start and one
// end event in the "git" channel, and returns the output or a VcsError:
//   Cancelled  the token was cancelled (before the start: git never started);
//   Timeout    the command's time-out passed;
//   Io         git could not be started, a stream could not be read or written,
//              or (text runners) the output was not valid UTF-8;
//   CommandFailed  an exit code that is neither 0 nor accepted (-1: a signal),
//              without a classification (see attach_git_error_class); its
//              text has passed the log's redaction rules.
// On time-out or cancellation git's whole process group is signalled and the
// child is reaped in the background; after a cancelled run of a serialised
// command a left-over index.lock is removed, but only one that appeared after
// this git started (never another program's lock). A run that changes the
// repository advances the mutation counter after every outcome.
//
// The runners block the calling thread; call them from a worker thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tw2/git/command.hpp"
#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::git {

template <class T>
using GitExpected = std::expected<T, vcs::VcsError>;

// A successful run: both streams exactly as read, and 0 or an accepted code.
struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// A successful run whose standard output is kept as bytes; `exit_code` is 0
// or the accepted code git ended with.
struct GitRawOutput {
  std::string stdout_bytes;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// Captures both streams as text.
GitExpected<GitOutput> run_git_command(GitCommand command, const vcs::CancellationToken& cancel);

// As run_git_command, writing `input` to git's standard input while reading
// its output (no deadlock on large input and output). Git closing its input
// early makes the run fail with Io (broken pipe).
GitExpected<GitOutput> run_git_command_with_stdin(GitCommand command, const vcs::CancellationToken& cancel,
                                                  std::string input);

// Standard output as bytes (no UTF-8 check). A failure's text is the standard
// error when it holds anything but white space, else the lossily decoded output.
GitExpected<GitRawOutput> run_git_command_bytes(GitCommand command, const vcs::CancellationToken& cancel);
GitExpected<GitRawOutput> run_git_command_with_stdin_bytes(GitCommand command, const vcs::CancellationToken& cancel,
                                                           std::string input);
// As run_git_command_bytes for callers that take git's output as it comes
// (content read through checkout filters, whose programs write what they
// like): the standard error never fails a run and invalid UTF-8 in it is
// replaced, a failure's text is the standard error alone, and a git that
// cannot be started is a CommandFailed with exit code -1 and the text
// "spawn failed: {}" (the system error).
GitExpected<GitRawOutput> run_git_command_bytes_as_is(GitCommand command, const vcs::CancellationToken& cancel);

// Standard output streamed into `output_path` (created or truncated, mode 0666
// before the umask); the result's stdout_bytes is empty. After any failure
// once the file has been opened no file remains at `output_path`; a path that
// could not be opened is left as it was.
GitExpected<GitRawOutput> run_git_command_to_file(GitCommand command, const vcs::CancellationToken& cancel,
                                                  const std::filesystem::path& output_path);

// Standard output handed to `on_stdout` chunk by chunk while git runs, so the
// caller's parsing overlaps git's work; nothing is kept and no UTF-8 check is
// made on it (stdout_bytes is empty). An error `on_stdout` returns ends the run
// with Io. A failure's text is the standard error.
GitExpected<GitRawOutput> run_git_command_streaming(GitCommand command, const vcs::CancellationToken& cancel,
                                                    std::function<std::error_code(std::string_view)> on_stdout);

// A CommandFailed without classification gets classify_git_stderr of its text
// (and, when git had no identity to record, the words of
// identity_unknown_in_words); every other error comes back unchanged.
vcs::VcsError attach_git_error_class(vcs::VcsError error);

// The failure text of a text run: the standard error when it is not blank,
// else the standard output when that is not blank, else the standard error.
std::string choose_failure_text(const std::string& stdout_text, const std::string& stderr_text);

// A runner configuration for the git found on PATH: its absolute path, its
// exec path and version (asked of git itself). Io or BinaryNotFound on failure.
GitExpected<GitRunnerConfig> discover_git_runner_config();

}  // namespace tw2::git
