#pragma once
// Installs every command of the media and preview group on the dispatcher.
// The state is shared by the bodies and lives as long as the longest of them.

#include <memory>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_media_preview_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

}  // namespace tw2::commands::media
