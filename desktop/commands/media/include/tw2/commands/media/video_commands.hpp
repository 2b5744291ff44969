#pragma once
// Video previews: `video_prepare` makes a playable proxy with ffmpeg in the
// "video" cache folder (reused while the file is unchanged; coalesced per
// file; two at a time; cancelled through the shared cancel registry; its
// progress reaches the windows as "video:progress" events), the ffmpeg
// commands (`video_ffmpeg_status`, `video_locate_ffmpeg`,
// `video_clear_ffmpeg_path`), `video_cancel`, and `video_thumbnail`, which
// stores a poster frame in the preview cache.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/ffmpeg/video_playback.hpp"

namespace tw2::commands::media {

void install_video_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

// The text a failed proxy job fails `video_prepare` with: "could not store
// the converted video: {}" when the finished proxy could not be put in
// place, otherwise the ffmpeg runner's text.
std::string video_error_text(const file_metadata::ffmpeg::PlaybackError& error);

// A frame at 1 s (else 0 s), at most 512 px, stored as the render of
// `locator`; the stored image's path, or none (logged at debug level).
std::optional<std::string> render_video_poster(const file_metadata::ContentLocator& locator,
                                               const std::filesystem::path& video, const std::filesystem::path& ffmpeg,
                                               file_metadata::ThumbnailCache& cache);

}  // namespace tw2::commands::media
