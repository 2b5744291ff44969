#pragma once
// Video previews: `video_prepare` makes a playable proxy with ffmpeg in the
// "video" cache folder (reused while the file is unchanged; coalesced per
// file; two at a time; cancelled through the shared cancel registry), the
// ffmpeg commands (`video_ffmpeg_status`, `video_locate_ffmpeg`,
// `video_clear_ffmpeg_path`), `video_cancel`, and `video_thumbnail`, which
// stores a poster frame in the preview cache.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tw2/commands/media/ffmpeg_tools.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"

namespace tw2::commands::media {

void install_video_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

// Transcodes `source` into "{key}.mp4" or "{key}.webm" of `folder` (written
// under a ".tmp." name first). The proxy's path, an empty path when
// cancelled, or the failure's kind ("start", "run", "store") with its text in
// `error`.
std::expected<std::filesystem::path, std::string> run_video_proxy_job(
    const FfmpegRecord& ffmpeg, VideoPreference preference, const std::filesystem::path& source,
    const std::filesystem::path& folder, const std::string& key, std::optional<double> duration_s,
    std::shared_ptr<std::atomic<bool>> cancel, std::string* error);

// A frame at 1 s (else 0 s), at most 512 px, stored as the render of
// `locator`; the stored image's path, or none (logged at debug level).
std::optional<std::string> render_video_poster(const file_metadata::ContentLocator& locator,
                                               const std::filesystem::path& video, const std::filesystem::path& ffmpeg,
                                               file_metadata::ThumbnailCache& cache);

}  // namespace tw2::commands::media
