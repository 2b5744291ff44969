/*
 * Maps a numeric connection state to its name and emits it with the project id as one event,
 * through the context's emit callback; without a callback nothing is sent.
 */
#include "tw2/commands/vcs/vcs_events.hpp"

namespace tw2::commands::vcs {

std::string_view server_connection_state_name(std::uint8_t state) {
  switch (state) {
    case 1: return "online";
    case 2: return "offline";
    case 3: return "authentication";
    default: return "unknown";
  }
}

void emit_server_connection_state(const CommandContext& context, const std::string& project_id, std::uint8_t state) {
  if (!context.emit) return;
  nlohmann::ordered_json payload;
  payload["projectId"] = project_id;
  payload["state"] = std::string(server_connection_state_name(state));
  try {
    // The round trip through text turns the ordered payload into plain json; a dump that throws,
    // as on invalid UTF-8, is caught below.
    context.emit("vossel-server-connection", nlohmann::json::parse(payload.dump()), std::nullopt);
  } catch (const std::exception&) {
    // A lost connection event never fails the caller.
  }
}

}  // namespace tw2::commands::vcs
