#pragma once
// `respond_to_prompt`: the page's answer to a question of an operation, by
// the question's id. Closing a window answers its open questions Abort
// (`abandon_window_prompts`), so no operation waits for a window that is gone.

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

void install_prompt_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

// Every open project's questions asked from `window` are answered Abort.
void abandon_window_prompts(CommandContext& context, const std::string& window);

}  // namespace tw2::commands
