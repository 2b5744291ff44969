#pragma once
// The bodies of the main module's project commands that this build can run:
// `set_viewed_branch` and `finalize_if_resolved` for Git projects,
// `preflight_vossel_clone` (the target folder's checks; the server's dry run
// joins with the sign-in issue) and `get_browser_page` over a project's
// loaded tree. Vossel branch and merge actions reply the not-available text
// until the engine's back end lands.
//
// Every body runs spawned on the task runtime and keeps no state of its own;
// the viewed branches live in the application state.

#include "tw2/desktop/app_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::desktop {

void install_main_commands(dispatch::Dispatcher& dispatcher, AppState& state);

// Findings of the clone preflight about the target folder `path`: empty when
// a clone may go there.
std::vector<std::string> clone_target_findings(const std::string& path);

}  // namespace tw2::desktop
