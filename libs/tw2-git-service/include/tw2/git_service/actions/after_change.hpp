#pragma once
// The result of an action whose git step has taken effect: a failure of a
// later step (submodule update, state reload, mirroring on the remote) cannot
// undo it, so it is reported beside the value instead of as the action's error.

#include <optional>
#include <string>

namespace tw2::git_service {

template <class T>
struct AfterChange {
  T value;
  std::optional<std::string> warning;
};

}  // namespace tw2::git_service
