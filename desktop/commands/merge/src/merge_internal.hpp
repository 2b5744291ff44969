#pragma once
// What the merge commands share.

#include <string>
#include <variant>

#include "tw2/commands/operations.hpp"

namespace tw2::commands::merge {

// The reply text of a resolution or back-end error.
inline std::string command_error_text(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<tw2::vcs::VcsError>(error).display();
}

}  // namespace tw2::commands::merge
