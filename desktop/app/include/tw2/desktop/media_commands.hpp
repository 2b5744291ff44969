#pragma once
// `extract_media_at_rev`: one version of a project file as a file in the
// media cache, found through the open projects of the application state.

#include <filesystem>

#include "tw2/desktop/app_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::desktop {

void install_media_commands(dispatch::Dispatcher& dispatcher, AppState& state, std::filesystem::path data_dir);

}  // namespace tw2::desktop
