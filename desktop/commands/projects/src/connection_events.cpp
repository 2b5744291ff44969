#include "connection_events.hpp"

#include <cstdint>

#include "tw2/commands/vcs/vcs_events.hpp"

namespace tw2::commands {

std::function<void(const std::string& state)> server_connection_listener(const CommandContext& ctx,
                                                                         std::string project_id) {
  // Only the way to the windows is kept: the listener lives in the project's
  // service, which the registry (part of the whole context) holds.
  CommandContext events;
  events.emit = ctx.emit;
  return [events = std::move(events), project_id = std::move(project_id)](const std::string& state) {
    std::uint8_t number = 0;
    for (std::uint8_t n = 1; n <= 3; ++n)
      if (vcs::server_connection_state_name(n) == state) number = n;
    vcs::emit_server_connection_state(events, project_id, number);
  };
}

}  // namespace tw2::commands
