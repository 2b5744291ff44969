#pragma once
// What a flow receives from the operation it runs in: the operation's
// cancellation token and its progress channel (absent: progress dropped).

#include <optional>

#include "tw2/git/progress.hpp"
#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress_channel.hpp"

namespace tw2::projects {

struct FlowContext {
  vcs::CancellationToken token;
  std::optional<vcs::ProgressSender> progress;
};

// The context as the git actions take it: the same token, progress forwarded
// to the operation's channel.
git::ProgressRelay flow_progress_relay(const FlowContext& context);

}  // namespace tw2::projects
