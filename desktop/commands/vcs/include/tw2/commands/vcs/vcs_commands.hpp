#pragma once
// Installs the version-control commands (commit, sync, push, fetch, pull,
// stashes, tags, history actions, file contents and histories, diffs,
// conflicts, the server's file locks) on the dispatcher. The environment is
// shared by the bodies and lives as long as the longest of them.

#include <memory>

#include "tw2/commands/command_context.hpp"
#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/operations/registry.hpp"

namespace tw2::commands::vcs {

// The environment over the command context's open projects, windows and
// analytics, with `registry` running the operations. Without a Vossel side
// (`vossel` null) every Vossel path replies `vossel_unavailable_text`.
std::shared_ptr<VcsCommandEnv> make_vcs_command_env(CommandContext& context,
                                                    std::shared_ptr<operations::OperationRegistry> registry,
                                                    std::shared_ptr<VosselCommandSide> vossel = nullptr);

// The status text of a repository's fetch record (none without a record or
// a text); the repository rows show it.
std::optional<std::string> fetch_status_text(const VcsCommandEnv& env, const std::string& project_id,
                                             const std::string& repo_id);

void install_vcs_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<VcsCommandEnv> env);

}  // namespace tw2::commands::vcs
