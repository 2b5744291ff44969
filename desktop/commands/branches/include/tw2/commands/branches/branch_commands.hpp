#pragma once
// The branch commands of a project's repositories: listing and reloading the
// branch list, switching, creating (also at the current commit), deleting and
// renaming branches. Switching and creating run as operations of the
// project; creating at the current commit, deleting and renaming do too, so
// no other operation of the project can start while the repository changes.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/git/branches.hpp"

namespace tw2::commands::branches {

// One branch as the front end reads it: all 14 keys, absent values as null.
nlohmann::ordered_json branch_info_json(const git::BranchInfo& branch);

void install_branch_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::branches
