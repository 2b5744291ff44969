#pragma once
// What every Git action and each of its git runs receives: the operation's
// cancellation token, an optional progress sink and the label of the window
// that started the action (its questions are shown there). Cheap to copy.

#include <optional>
#include <string>

#include "tw2/git/progress.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git_service {

struct ActionContext {
  vcs::CancellationToken cancel;
  git::ProgressSender progress;  // absent: progress is dropped
  std::optional<std::string> origin;

  // A relay for one step: a child token of the action's, the same sink.
  git::ProgressRelay step_relay() const { return git::ProgressRelay{cancel.child_token(), progress, nullptr}; }
};

}  // namespace tw2::git_service
