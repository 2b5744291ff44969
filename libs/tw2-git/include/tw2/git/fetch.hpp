#pragma once
// Fetching from a remote with progress: the one fetch command line of the
// program, the record of when a pruning fetch of a remote began (the fetch
// stamp and the process-wide remote marks), and fetching one missing commit of
// a submodule.
//
// A non-interactive fetch never waits for a person: every prompt (git's,
// Git Credential Manager's, askpass, ssh) refuses at once, transfers slower
// than 1000 bytes/s for 60 s are abandoned and the run is limited to 600 s.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct FetchOptions {
  std::optional<std::string> remote;  // absent: git's own choice
  bool prune = false;                 // also decides whether the fetch is stamped
  bool tags = false;
  bool non_interactive = false;
};

// The program that answers every askpass prompt with a refusal: the first
// candidate that is a regular file, else `git_path`; backslashes become slashes.
std::string select_askpass_program(std::span<const std::filesystem::path> candidates,
                                   const std::filesystem::path& git_path);

// Makes a network run unable to hang on credentials: git's askpass emptied and
// the slow-transfer abort set (as "-c" options in front of the arguments),
// terminal and askpass prompts refused through the environment, and
// `timeout` as the command's time-out (none when absent).
GitCommand git_command_non_interactive(GitCommand command, std::optional<std::chrono::seconds> timeout);

// "fetch --progress [remote] [--prune] [--tags]", non-interactive ones with the
// "-c" options, the prompt-suppressing environment and a 600 s time-out.
GitCommand build_git_fetch_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                   const FetchOptions& options);

// Runs the fetch with progress into `context`. On success the ref-update lines
// of git's standard error; a pruning fetch is stamped with its start time.
// Failures come back classified.
GitExpected<std::vector<std::string>> git_fetch_with_progress(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& dir,
                                                              const FetchOptions& options,
                                                              const ProgressRelay& context);

// The current branch's configured remote (read from the git files), else "origin".
std::string default_fetch_remote(const std::filesystem::path& dir);

// Every line of `text` containing " -> ", trimmed, in order.
std::vector<std::string> collect_ref_update_lines(std::string_view text);

// Records that a pruning fetch of `remote` began at `start`, in memory and in
// the stamp file <common git dir>/tarnwick/fetched-all/<hex remote>, never
// making either older. Failures are logged at debug level, not returned.
void record_fetch_stamp(const std::filesystem::path& dir, std::string_view remote,
                        std::chrono::system_clock::time_point start);

// The path of the stamp file of `remote` (the common git directory as
// fetch_stamp_location finds it).
std::filesystem::path fetch_stamp_path(const std::filesystem::path& dir, std::string_view remote);

// The in-memory record of one repository and remote.
struct RemoteMark {
  std::optional<std::chrono::system_clock::time_point> last_fetch;
  std::map<std::string, std::chrono::system_clock::time_point> pushed_refs;
};

// A copy of the record of `dir`'s repository and `remote` (empty when none).
RemoteMark remote_mark_snapshot(const std::filesystem::path& dir, std::string_view remote);

// Records a ref pushed at `start`, unless a stamped fetch began at or after
// `start`; an existing entry for the ref only ever moves forward.
void record_pushed_ref(const std::filesystem::path& dir, std::string_view remote, std::string_view ref,
                       std::chrono::system_clock::time_point start);

// Fetches `commit` into the submodule at `dir` unless it is already there,
// from the submodule's resolved remote. Only cancellation is reported; every
// other failure ends quietly (the commit stays missing).
GitExpected<void> fetch_missing_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                       std::string_view commit, bool non_interactive, const ProgressRelay& context);

// True when `git cat-file -e <commit>^{commit}` succeeds in `dir` (fresh token).
bool commit_exists_locally(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view commit);

}  // namespace tw2::git
