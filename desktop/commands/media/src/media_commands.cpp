/*
 * Registers the media commands on one dispatcher, passing the same shared MediaState to each group
 * so they work on common services. The capture group is the conditional one.
 */
#include "tw2/commands/media/media_commands.hpp"

#include "tw2/commands/media/audio_peaks.hpp"
#include "tw2/commands/media/cad_commands.hpp"
#include "tw2/commands/media/capture.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/media/import_drop.hpp"
#include "tw2/commands/media/metadata_resolver.hpp"
#include "tw2/commands/media/pin_commands.hpp"
#include "tw2/commands/media/three_d_commands.hpp"
#include "tw2/commands/media/spine_commands.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/media/video_commands.hpp"

namespace tw2::commands::media {

void install_media_preview_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  install_three_d_commands(d, state);
  install_thumbnail_commands(d, state);
  install_pin_commands(d, state);
  install_cad_commands(d, state);
  install_frontend_commands(d, state);
  install_audio_peaks_command(d, state);
  install_video_commands(d, state);
  install_spine_commands(d, state);
  install_metadata_commands(d, state);
  // Without a capture window source the capture commands stay unregistered, so nothing behind them
  // has to test for a null source.
  if (state->capture_windows)
    install_capture_commands(d, state, std::make_shared<CaptureState>(), state->capture_windows);
  // The drop registry is created per installation, so two dispatchers set up here would not see
  // each other's open drops.
  install_import_drop_commands(d, state, std::make_shared<OpenDropRegistry>());
}

}  // namespace tw2::commands::media
