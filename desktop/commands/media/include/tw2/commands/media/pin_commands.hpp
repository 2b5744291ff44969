#pragma once
// Thumbnails a user chose: `has_pinned_thumbnails`, `has_explicit_thumbnails`,
// `share_shown_thumbnails`, `set_custom_thumbnail` and `unpin_thumbnail`. A
// pin is an override of a project's file under the empty version; it applies
// to every version of the file. All work is in the preview cache, which locks
// itself.

#include <memory>
#include <string>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::commands::media {

// The preview cache's own message, without the extractor frame around it.
std::string cache_error_text(const file_metadata::ExtractError& e);

void install_pin_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

}  // namespace tw2::commands::media
