#pragma once
// What the merge commands share.

#include <string>
#include <variant>

#include "tw2/commands/merge_store/merge_store_commands.hpp"
#include "tw2/commands/operations.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::commands::merge {

// The reply text of a resolution or back-end error.
inline std::string command_error_text(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<tw2::vcs::VcsError>(error).display();
}

// The repository's store, or nothing after the warning "merge store not
// found: {}" (a store problem never fails a repository change).
inline std::optional<std::filesystem::path> locate_store_or_warn(const vcs::VcsCommandEnv& env,
                                                                 const operations::RepoHandle& repo) {
  auto located = merge_store::locate_repo_merge_store(env, repo);
  if (!located) {
    logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store", "merge store not found: " + located.error());
    return std::nullopt;
  }
  return *located;
}

}  // namespace tw2::commands::merge
