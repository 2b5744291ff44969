#pragma once
// `three_d_prepare`, `three_d_convert_anim` and `three_d_cancel`: a project's
// model becomes a GLB in the "conversions" cache folder, reused while the
// file is unchanged. Identical requests coalesce on the key's lock; at most
// two conversions run at once; a cancelled preparation replies null.

#include <memory>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_three_d_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

}  // namespace tw2::commands::media
