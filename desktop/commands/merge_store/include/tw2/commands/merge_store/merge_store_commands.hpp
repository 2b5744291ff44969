#pragma once
// The front end's direct access to one repository's merge store:
// `merge_store_refresh` (the store brought into line with the working-copy
// status, with display data for every conflicted path), the two record
// commands and `merge_store_clear`. Paths cross this interface relative to
// the project; for a nested repository its id is taken off incoming paths
// and put in front of outgoing conflict-set keys. No operation, no events,
// no command log lines.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/commands/vcs/repo_merge_store.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::merge_store {

// The merge store file of a resolved repository (the look-up that the
// conflict commands share).
using vcs::locate_repo_merge_store;

void install_merge_store_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::merge_store
