/*
 * Prepares GitCommand values and starts no process itself. A creator function fills in the working
 * folder, the runner configuration and the lock, then the `git_command_*` helpers take the command
 * by value, append to it and hand it back. Commands made from one GitRunnerHandles share that
 * handle's lock and mutation counter, while standalone ones get a lock of their own. A caller has
 * to keep the returned command, since its own copy stays unchanged.
 */
#include "tw2/git/command.hpp"

#include "tw2/git/flight.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git {

// The values are positional, so their order has to match the field order of GitRunnerHandles.
// Copies of the result point at the same lock, counter and tables; calling this twice for one
// repository gives two sets that know nothing of each other.
GitRunnerHandles GitRunnerHandles::create(std::shared_ptr<const GitRunnerConfig> config) {
  return GitRunnerHandles{std::move(config), std::make_shared<RepoLock>(),
                          std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<FlightTable>(),
                          std::make_shared<StatusFlightTable>(), std::make_shared<TagFlightTable>()};
}

GitCommand new_git_command(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  GitCommand c;
  c.current_dir = dir;
  c.runner = handles.runner;
  c.repo_lock = handles.repo_lock;
  c.mutation_counter = handles.mutation_counter;
  return c;
}

GitCommand new_git_command_standalone(std::shared_ptr<const GitRunnerConfig> runner,
                                      const std::filesystem::path& dir) {
  return new_git_command_standalone_owned(std::move(runner), dir);
}

// The fresh RepoLock is shared with no other command at this point, so this command does not queue
// behind those built from handles. The mutation counter is left as GitCommand initialises it.
GitCommand new_git_command_standalone_owned(std::shared_ptr<const GitRunnerConfig> runner,
                                            std::filesystem::path dir) {
  GitCommand c;
  c.current_dir = std::move(dir);
  c.runner = std::move(runner);
  c.repo_lock = std::make_shared<RepoLock>();
  return c;
}

// Git takes `--git-dir` and `--work-tree` only ahead of the subcommand, so `extra` has to start
// with the subcommand or further global options. The "." work tree is `dir`, the folder the
// command runs in.
GitCommand new_git_command_for_git_dir(std::string_view git_dir, const GitRunnerHandles& handles,
                                       const std::filesystem::path& dir,
                                       std::span<const std::string_view> extra) {
  GitCommand c = new_git_command(handles, dir);
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  c.args.reserve(2 + extra.size());
  c.args.push_back("--git-dir=" + std::string(git_dir));
  c.args.emplace_back("--work-tree=.");
  for (auto e : extra) c.args.emplace_back(e);
  return c;
}

GitCommand git_command_arg(GitCommand command, std::string_view arg) {
  command.args.emplace_back(arg);
  return command;
}

GitCommand git_command_arg_owned(GitCommand command, std::string arg) {
  command.args.push_back(std::move(arg));
  return command;
}

// Built from pointer and length, so bytes that are not UTF-8 go in unchanged.
GitCommand git_command_arg_bytes(GitCommand command, std::span<const std::uint8_t> arg) {
  command.args.emplace_back(reinterpret_cast<const char*>(arg.data()), arg.size());
  return command;
}

GitCommand git_command_args_from_vec(GitCommand command, std::vector<std::string> args) {
  command.args.reserve(command.args.size() + args.size());
  for (auto& a : args) command.args.push_back(std::move(a));
  return command;
}

GitCommand git_command_args_from_strings(GitCommand command, std::span<const std::string> args) {
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

GitCommand git_command_args_from_strs(GitCommand command, std::span<const std::string_view> args) {
  command.args.reserve(command.args.size() + args.size());
  for (auto a : args) command.args.emplace_back(a);
  return command;
}

GitCommand git_command_env(GitCommand command, std::string_view name, std::string_view value) {
  command.envs.emplace_back(name, value);
  return command;
}

GitCommand git_command_env_owned(GitCommand command, std::string_view name, std::string value) {
  command.envs.emplace_back(std::string(name), std::move(value));
  return command;
}

GitCommand git_command_env_remove(GitCommand command, std::string_view name) {
  command.env_removes.emplace_back(name);
  return command;
}

GitCommand git_command_accept_exit_code(GitCommand command, std::initializer_list<std::int32_t> codes) {
  command.accepted_exit_codes.insert(command.accepted_exit_codes.end(), codes.begin(), codes.end());
  return command;
}

// Git refuses to run when literal pathspecs are combined with the glob or icase setting, so both
// are removed in case the environment carries them.
GitCommand git_command_literal_pathspecs(GitCommand command) {
  command.envs.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  command.env_removes.emplace_back("GIT_GLOB_PATHSPECS");
  command.env_removes.emplace_back("GIT_ICASE_PATHSPECS");
  return command;
}

}  // namespace tw2::git
