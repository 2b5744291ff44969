#pragma once
// The listener a Vossel project's server link tells its connection state to.

#include <functional>
#include <string>

#include "tw2/commands/command_context.hpp"

namespace tw2::commands {

// Emits each state the link reports (by its name: "unknown", "online",
// "offline", "authentication") as the project's "vossel-server-connection"
// event; a name outside those is reported as unknown.
std::function<void(const std::string& state)> server_connection_listener(const CommandContext& ctx,
                                                                         std::string project_id);

}  // namespace tw2::commands
