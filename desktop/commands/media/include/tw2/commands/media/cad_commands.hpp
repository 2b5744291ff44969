#pragma once
// The drawing views: `cad_open` turns a drawing into a cached scene under a
// key, `cad_render_view` renders a rectangle of it into a PNG of the
// "cad-frames" folder (the newest request of a key wins), `cad_geometry`
// hands its vector data to the page, and `cad_open_changes` builds the two
// sides of a comparison of two drawings.
//
// Lock order: a comparison's lock ("cad-changes-{key}") before a drawing's
// ("cad-{key}"); the scene cache's own mutex is never held across either.

#include <expected>
#include <memory>
#include <string>

#include "tw2/commands/media/cad_scene_cache.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_cad_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

// The scene behind a key: from the cache, or read again when the file is
// unchanged; a comparison key is rebuilt from its remembered second path.
std::expected<OpenDrawing, std::string> resolve_cad_scene(MediaState& state, const std::string& key,
                                                          const std::string& path);
std::expected<OpenDrawing, std::string> open_comparison_scene(MediaState& state, const std::string& old_key,
                                                              const std::string& old_path, const std::string& new_key,
                                                              const std::string& new_path, ComparisonSide side);

}  // namespace tw2::commands::media
