#pragma once
// Handing the application's progress handles (tw2/vcs/progress.hpp) to the
// git runners: the handle's token and a sender that forwards every update to
// the handle's channel without waiting.

#include "tw2/git/progress.hpp"
#include "tw2/vcs/progress.hpp"

namespace tw2::git {

// A relay with the handle's cancellation token, owner and channel.
ProgressRelay progress_relay_from(const vcs::ProgressHandle& handle);

// The application's form of one update.
vcs::ProgressUpdate to_vcs_progress_update(const ProgressUpdate& update);

}  // namespace tw2::git
