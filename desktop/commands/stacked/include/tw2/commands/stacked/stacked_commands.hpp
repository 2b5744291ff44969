#pragma once
// `commit_repositories`: the selected changes of several repositories of a
// Git project committed in one operation, deepest repository first, each
// parent taking its nested repositories' new commits.

#include <memory>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::stacked {

void install_stacked_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::stacked
