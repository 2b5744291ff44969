#pragma once
// Small commands between the page and the world outside its web view:
// operations the page drives itself (`preview_op_start`, `preview_op_update`,
// `preview_op_finish`), paths of files dragged out of the window
// (`resolve_drag_paths`), the image picker (`pick_image_file`) and playable
// media addresses (`server_media_path`).

#include <memory>
#include <optional>
#include <string>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_frontend_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

// Starts an operation the page drives: never refused, never blocking the
// project's other operations. The project name is empty when it is not open.
// Fails only without an operations registry.
std::expected<std::string, std::string> start_frontend_operation(MediaState& state, std::string kind, std::string icon,
                                                                 std::string title, const std::string& project_id);

inline constexpr std::string_view kNoOperationsRegistryText = "long-running operations are not part of this build";

}  // namespace tw2::commands::media
