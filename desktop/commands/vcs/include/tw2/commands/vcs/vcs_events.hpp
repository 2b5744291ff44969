#pragma once
// The application events of the version-control commands that are not state
// slices: a Vossel project's server connection state.

#include <cstdint>
#include <string>
#include <string_view>

#include "tw2/commands/command_context.hpp"

namespace tw2::commands::vcs {

// "unknown", "online", "offline", "authentication" for 0 to 3; "unknown" for
// any other number.
std::string_view server_connection_state_name(std::uint8_t state);

// Emits "vossel-server-connection" {"projectId", "state"} to every window;
// a failed emit is dropped. The body of the listener that opening a Vossel
// project gives its server link, called with each new state.
void emit_server_connection_state(const CommandContext& context, const std::string& project_id, std::uint8_t state);

}  // namespace tw2::commands::vcs
