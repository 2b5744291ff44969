#pragma once
// Delivers a project's questions as "vcs://prompt" events: to the asking
// window alone when it still exists (with "origin"), else to every window.

#include <string>

#include "tw2/commands/command_context.hpp"

namespace tw2::commands {

// The payload: "projectId", "id", "prompt", then "origin" when addressed.
nlohmann::json prompt_event_payload(const std::string& project_id, const PromptRequest& request, bool addressed);

PromptBroker::Forwarder make_prompt_forwarder(const CommandContext& context, const std::string& project_id);

}  // namespace tw2::commands
