#pragma once
// `request_thumbnails`: a view's batch of thumbnails. Each request is
// answered on the batch's channel exactly once, at once from the preview
// cache or when its render ends; a new batch of the same caller withdraws the
// caller's earlier work (its waiters are answered as cancelled).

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

namespace tw2::commands::media {

// What git knows of a Git project's requested files: the blob id of each
// tracked path (the version its working copy holds when unchanged) and the
// paths git reports as changed or untracked. None for other projects or when
// git fails.
std::optional<MediaState::RepositoryFacts> git_repository_facts(const OpenProject& project, const std::string& repo_key,
                                                                const std::vector<std::string>& paths);

}  // namespace tw2::commands::media
