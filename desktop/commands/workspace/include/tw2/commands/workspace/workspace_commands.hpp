#pragma once
// The workspace settings lists (empty: this build has no workspace
// database) and `get_contributions`, the user-interface pieces of a slot.

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

void install_workspace_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

}  // namespace tw2::commands
