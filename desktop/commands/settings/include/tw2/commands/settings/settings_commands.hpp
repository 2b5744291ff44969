#pragma once
// The settings commands: a project's shared settings, the user's settings,
// lock keeping, the application settings, submodule linking and the Vossel
// user name. Every write is a load-modify-save under the process-wide
// settings-file lock, so concurrent commands never lose each other's change;
// other lines, comments and unknown keys of the files survive.

#include <expected>
#include <filesystem>
#include <string>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

void install_settings_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

// The project's folder from its row; "project {} not found", "project {} has
// no folder", or the database error's text.
std::expected<std::filesystem::path, std::string> project_folder_for_id(CommandContext& context, const std::string& id);

}  // namespace tw2::commands
