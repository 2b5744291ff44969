#pragma once
// One planned git run (`GitCommand`), the shared handles of a repository from
// which its runs are made (`GitRunnerHandles`) and the runner configuration
// that decides which git runs with which base environment.
//
// A command is a plain value moved through builder steps and handed by value
// to one runner, which consumes it. Nothing here starts a process or touches
// the file system.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/repo_lock.hpp"

namespace tw2::git {

class FlightTable;        // flight.hpp
class StatusFlightTable;  // working_copy_status.hpp
class TagFlightTable;     // tags.hpp

struct GitVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  // True for 2.37 and later (the first git with a usable built-in monitor).
  bool at_least_2_37() const { return major > 2 || (major == 2 && minor >= 37); }
};

// Per-repository runner settings, created by the provider's owner and only
// read here. Immutable once shared, except `many_files_toggle`, whose owner
// may flip it at any time (read atomically at each run).
struct GitRunnerConfig {
  std::filesystem::path git_path = "git";
  std::filesystem::path exec_path;                                    // GIT_EXEC_PATH
  std::vector<std::pair<std::string, std::string>> extra_config;      // applied last
  std::optional<std::filesystem::path> credential_helper;
  std::optional<std::filesystem::path> ssh_key;
  std::optional<std::filesystem::path> unused_path;                   // not read by the runner
  std::optional<std::uint32_t> lfs_activity_timeout_secs;             // 600 when absent
  bool long_paths = false;
  std::shared_ptr<std::atomic<bool>> many_files_toggle;               // decides when present
  std::optional<GitVersion> git_version;
  bool disable_signing = false;
  bool many_files_default = false;
  bool fsmonitor = false;
};

// The shared handles of one repository. Every command made from the same
// handles shares `repo_lock` (its runs are serialised) and `mutation_counter`
// (advanced after each run that changes the repository). `flight_table` is the
// provider's table of shared in-flight queries (flight.hpp), carried here so
// that everything able to make a command can also reach it.
struct GitRunnerHandles {
  std::shared_ptr<const GitRunnerConfig> runner;
  std::shared_ptr<RepoLock> repo_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> mutation_counter;
  std::shared_ptr<FlightTable> flight_table;
  std::shared_ptr<StatusFlightTable> status_flights;  // the status query's own gate
  std::shared_ptr<TagFlightTable> tag_flights;        // and the tag listing's

  // Fresh handles around `config`: a new lock, a counter at 0, empty tables.
  static GitRunnerHandles create(std::shared_ptr<const GitRunnerConfig> config);
};

// How a run treats the repository lock and git's optional locks.
enum class GitLockMode : std::uint8_t {
  Serialized = 0,                 // holds repo_lock; index.lock cleaned after a cancelled run
  SerializedNoOptionalLocks = 1,  // as Serialized, plus GIT_OPTIONAL_LOCKS=0
  Unserialized = 2,               // neither waits for nor holds repo_lock
};

// One planned git run. `args` follow the fixed "-c core.quotepath=false
// -c log.showSignature=false -c i18n.logOutputEncoding=UTF-8
// -c i18n.commitEncoding=UTF-8" prefix; they are bytes, not necessarily UTF-8.
// `lock_mode` and `timeout` are set directly on the record.
struct GitCommand {
  std::vector<std::string> args;
  std::filesystem::path current_dir;
  std::vector<std::pair<std::string, std::string>> envs;  // later pairs win
  std::vector<std::string> env_removes;                   // beat every pair
  std::vector<std::int32_t> accepted_exit_codes;          // success besides 0
  std::optional<std::chrono::nanoseconds> timeout;
  std::shared_ptr<const GitRunnerConfig> runner;
  std::shared_ptr<RepoLock> repo_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> mutation_counter;  // null for stand-alone commands
  GitLockMode lock_mode = GitLockMode::Serialized;

  // Fluent forms of the builder steps below (lvalue and rvalue chains).
  GitCommand& arg(std::string_view a) & { args.emplace_back(a); return *this; }
  GitCommand&& arg(std::string_view a) && { args.emplace_back(a); return std::move(*this); }
  GitCommand& add_args(std::initializer_list<std::string_view> as) & { append(as); return *this; }
  GitCommand&& add_args(std::initializer_list<std::string_view> as) && { append(as); return std::move(*this); }
  GitCommand& env(std::string_view n, std::string_view v) & { envs.emplace_back(n, v); return *this; }
  GitCommand&& env(std::string_view n, std::string_view v) && { envs.emplace_back(n, v); return std::move(*this); }
  GitCommand& env_remove(std::string_view n) & { env_removes.emplace_back(n); return *this; }
  GitCommand&& env_remove(std::string_view n) && { env_removes.emplace_back(n); return std::move(*this); }

 private:
  void append(std::initializer_list<std::string_view> as) {
    args.reserve(args.size() + as.size());
    for (auto a : as) args.emplace_back(a);
  }
};

// The constructor of all provider operations: shares all handles of `handles`
// and copies `dir` into `current_dir`.
GitCommand new_git_command(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// A command with a fresh lock of its own (not serialised with anybody) and no
// mutation counter.
GitCommand new_git_command_standalone(std::shared_ptr<const GitRunnerConfig> runner,
                                      const std::filesystem::path& dir);
GitCommand new_git_command_standalone_owned(std::shared_ptr<const GitRunnerConfig> runner,
                                            std::filesystem::path dir);

// As new_git_command, with lock mode SerializedNoOptionalLocks and the
// arguments "--git-dir=<git_dir>", "--work-tree=." and then `extra`.
GitCommand new_git_command_for_git_dir(std::string_view git_dir, const GitRunnerHandles& handles,
                                       const std::filesystem::path& dir,
                                       std::span<const std::string_view> extra);

// Builder steps: each consumes the command and gives it back changed. The
// multi-argument forms of the record (two to eight texts) are one variadic step.
GitCommand git_command_arg(GitCommand command, std::string_view arg);
GitCommand git_command_arg_owned(GitCommand command, std::string arg);
GitCommand git_command_arg_bytes(GitCommand command, std::span<const std::uint8_t> arg);
template <class... Texts>
GitCommand git_command_args(GitCommand command, const Texts&... texts) {
  command.args.reserve(command.args.size() + sizeof...(texts));
  (command.args.emplace_back(std::string_view(texts)), ...);
  return command;
}
GitCommand git_command_args_from_vec(GitCommand command, std::vector<std::string> args);
GitCommand git_command_args_from_strings(GitCommand command, std::span<const std::string> args);
GitCommand git_command_args_from_strs(GitCommand command, std::span<const std::string_view> args);
// Copies of the strings between `first` and `last`, in order.
template <std::forward_iterator It>
GitCommand git_command_args_from_range(GitCommand command, It first, It last) {
  command.args.reserve(command.args.size() + static_cast<std::size_t>(std::distance(first, last)));
  for (; first != last; ++first) command.args.emplace_back(std::string_view(*first));
  return command;
}
GitCommand git_command_env(GitCommand command, std::string_view name, std::string_view value);
GitCommand git_command_env_owned(GitCommand command, std::string_view name, std::string value);
GitCommand git_command_env_remove(GitCommand command, std::string_view name);
GitCommand git_command_accept_exit_code(GitCommand command, std::initializer_list<std::int32_t> codes);
// GIT_LITERAL_PATHSPECS=1 and GIT_GLOB_PATHSPECS / GIT_ICASE_PATHSPECS removed.
GitCommand git_command_literal_pathspecs(GitCommand command);

}  // namespace tw2::git
