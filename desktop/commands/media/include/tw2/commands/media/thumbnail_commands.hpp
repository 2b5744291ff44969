#pragma once
// `request_thumbnails`: a view's batch of thumbnails. Each request is
// answered on the batch's channel exactly once, at once from the preview
// cache or when its render ends; a new batch of the same caller withdraws the
// caller's earlier work (its waiters are answered as cancelled).
//
// Which working-copy files stand for the committed versions asked for comes
// from the published state of the repository that holds them (the root
// repository must open, or the batch fails): the file tree's blob ids and
// the change list, waited for at most 15 seconds while the state loads
// (a nested Git repository's is loaded here when nobody has yet). The
// command waits on the blocking pool, not on a worker of the runtime.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_thumbnail_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

inline constexpr std::string_view kNoPreviewsText = "thumbnails are not available in this build";

}  // namespace tw2::commands::media
