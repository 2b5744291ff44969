#pragma once
// The install steps of the command modules and what several of them share.

#include <memory>
#include <string>
#include <vector>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/pull_state.hpp"

namespace tw2::commands::vcs {

using Env = std::shared_ptr<VcsCommandEnv>;

void install_commit_commands(dispatch::Dispatcher& d, const Env& env);
void install_remote_commands(dispatch::Dispatcher& d, const Env& env);
void install_stash_commands(dispatch::Dispatcher& d, const Env& env);
void install_tag_commands(dispatch::Dispatcher& d, const Env& env);
void install_history_action_commands(dispatch::Dispatcher& d, const Env& env);
void install_restore_commands(dispatch::Dispatcher& d, const Env& env);
void install_file_content_commands(dispatch::Dispatcher& d, const Env& env);
void install_diff_content_commands(dispatch::Dispatcher& d, const Env& env);
void install_file_history_commands(dispatch::Dispatcher& d, const Env& env);
void install_conflict_commands(dispatch::Dispatcher& d, const Env& env);
void install_commit_info_commands(dispatch::Dispatcher& d, const Env& env);
void install_lock_commands(dispatch::Dispatcher& d, const Env& env);

// The user's pull strategy (`pull_merge_operation` of "user.ini").
git::PullStrategy user_pull_strategy(const VcsCommandEnv& env);

// Each path with the repository id and "/" in front (lossy UTF-8).
std::vector<std::string> prefix_repo_paths(const std::vector<std::string>& paths, const std::string& repo_id);

// The "window" of the invocation, none when empty.
std::optional<std::string> calling_window(const CommandArgs& args);

// Installs `body` under `name`, keeping the environment alive.
template <class F>
void install(dispatch::Dispatcher& d, std::string_view name, const Env& env, F body) {
  d.set_body(name, [env, body](const CommandArgs& a) -> CommandResult { return body(*env, a); });
}

}  // namespace tw2::commands::vcs

// Reads one argument into `name`; its failure is the reply.
#define TW2_VCS_ARG(name, expr) \
  auto name = (expr);           \
  if (!name) return std::unexpected(std::move(name.error()))
