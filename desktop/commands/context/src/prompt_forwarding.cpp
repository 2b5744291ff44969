#include "tw2/commands/prompt_forwarding.hpp"

namespace tw2::commands {

nlohmann::json prompt_event_payload(const std::string& project_id, const PromptRequest& request, bool addressed) {
  return nlohmann::json(git_service::prompt_event_payload(project_id, request, addressed));
}

PromptBroker::Forwarder make_prompt_forwarder(const CommandContext& context, const std::string& project_id) {
  // Copied out so that the returned callable does not refer back to context after this call.
  auto emit = context.emit;
  auto window_exists = context.window_exists;
  return [emit, window_exists, project_id](const PromptRequest& request) {
    if (!emit) return;
    bool addressed = request.origin && window_exists && window_exists(*request.origin);
    emit("vcs://prompt", prompt_event_payload(project_id, request, addressed),
         addressed ? request.origin : std::nullopt);
  };
}

}  // namespace tw2::commands
