/*
 * Connects the page's answer to the broker on which an operation is waiting, and lets a closing
 * window give up its questions in every open project. The command checks its arguments in order,
 * then that the project is open, then the response word, so the first failing check decides the
 * error text.
 */
#include "tw2/commands/prompts/prompt_commands.hpp"

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {

void install_prompt_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  d.set_body("respond_to_prompt", [&ctx](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    auto id = dispatch::read_uuid(a, "projectId");
    if (!id) return std::unexpected(id.error());
    auto question = dispatch::read_u64(a, "id");
    if (!question) return std::unexpected(question.error());
    auto word = dispatch::read_string(a, "response");
    if (!word) return std::unexpected(word.error());
    auto project = ctx.registry->get(*id);
    if (!project) return std::unexpected(nlohmann::json(not_open_text(*id)));
    auto response = parse_prompt_response(*word);
    if (!response) return std::unexpected(nlohmann::json("unknown prompt response: " + *word));
    // Null means only that the request was well formed: a question already settled gets it too.
    if (project->prompts) project->prompts->respond(*question, *response);
    return nullptr;
  });
}

void abandon_window_prompts(CommandContext& ctx, const std::string& window) {
  for (const auto& project : ctx.registry->all())
    if (project->prompts) project->prompts->abandon_window(window);
}

}  // namespace tw2::commands
