#pragma once
// The five terminal commands of the front end: list profiles, open, write,
// resize, close. Bodies run on command tasks and block them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/desktop/app_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/telemetry/telemetry.hpp"

namespace tw2::desktop {

struct TerminalEnvironment {
  std::filesystem::path data_dir;          // "application.ini" and the start-up folders
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path executable_dir;    // holds "tw" when the tool is installed
  tw2::terminal::ProfileSources profiles = tw2::terminal::ProfileSources::from_environment();
  std::shared_ptr<tw2::telemetry::Telemetry> telemetry;
  // A channel for "__CHANNEL__:<id>" of the page that sent `invoke`.
  std::function<tw2::terminal::TerminalChannel(const std::string& channel, const dispatch::CommandArgs& invoke)>
      open_channel;
};

// Folders put first on the terminals' PATH: the executable's folder when it
// holds the regular file "tw", then the `vossel` tool's folder when there is one.
std::vector<std::filesystem::path> program_tool_dirs(const TerminalEnvironment& env);
// "<resource folder>/vossel" when it holds the regular file "vossel".
std::optional<std::filesystem::path> vossel_tool_dir(const TerminalEnvironment& env);

// The launch plan for `terminal_open` (everything but starting it). Errors:
// "project {0} is not open", "no home directory", "unknown shell profile: {0}",
// "no shell profiles detected".
std::expected<tw2::terminal::LaunchPlan, std::string> terminal_launch_plan(AppState& state,
                                                                         const TerminalEnvironment& env,
                                                                         const dispatch::CommandArgs& args);

void install_terminal_commands(dispatch::Dispatcher& dispatcher, AppState& state, TerminalEnvironment env);

}  // namespace tw2::desktop
