#pragma once
// Turning a GitCommand into the operating-system process that a runner starts:
// program, argument vector (never a shell line), working directory,
// environment edits, standard streams and process-group placement.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"

namespace tw2::git {

// One environment edit applied on top of the program's own environment:
// set (`value` present) or remove (`value` absent). Applied in order.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvEdit&) const = default;
};

enum class StdinMode : std::uint8_t { Inherit, Pipe, Null };

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path current_dir;  // never empty: an empty one fails the start
  std::vector<EnvEdit> env;
  StdinMode stdin_mode = StdinMode::Inherit;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  bool new_process_group = true;  // the child leads a session and group of its own, without a terminal
  bool kill_on_drop = false;      // ending a child is always explicit
};

// The process for `command`: git_path, "-c" "core.quotepath=false" "-c"
// "log.showSignature=false" "-c" "i18n.logOutputEncoding=UTF-8" "-c"
// "i18n.commitEncoding=UTF-8" then the command's args; the repository
// variables removed (git_command_own_repository), base environment,
// optional-locks switch, the command's pairs, its removals, then
// GIT_LFS_FORCE_PROGRESS=1, LC_ALL=C and LANGUAGE removed (so no command can
// change those three). Never fails.
ProcessCommand build_git_process_command(const GitCommand& command);

// The base environment of `config`. Reads the program's PATH and the
// many-files toggle at each call.
std::map<std::string, std::string> build_git_runner_environment(const GitRunnerConfig& config);

// Adds one git configuration entry through git's GIT_CONFIG_COUNT protocol.
void append_git_config_env_overrides(std::map<std::string, std::string>& map, std::string_view key,
                                     std::string_view value);

// Sets one environment variable on the process command.
void git_command_env_pair(ProcessCommand& process, std::string name, std::string value);

// Removes GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY,
// GIT_COMMON_DIR, GIT_ALTERNATE_OBJECT_DIRECTORIES and GIT_NAMESPACE, so
// that git finds the repository from the process's current_dir alone.
// Edits made after it may set them again.
void git_command_own_repository(ProcessCommand& process);

// Sets LC_ALL=C and removes LANGUAGE, last, so that git and git-lfs write
// their messages in English whatever the user's language: the callers read
// conflicts, refusals and credential failures from that text. Paths stay
// bytes-exact, since git quotes them by core.quotepath, not by the locale.
void git_command_english_messages(ProcessCommand& process);

// The command's mutation counter when it carries one and its arguments change
// the repository; otherwise null.
std::shared_ptr<std::atomic<std::uint64_t>> git_command_is_mutating(const GitCommand& command);

// `text` quoted for a POSIX shell: one single-quoted word, so that blanks and
// shell metacharacters in it are taken literally.
std::string shell_quote(std::string_view text);

}  // namespace tw2::git
