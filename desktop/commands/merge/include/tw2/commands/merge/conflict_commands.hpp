#pragma once
// `take_side` and `mark_unresolved`: settling conflicted paths of the root or
// a nested repository in bulk by one side, and putting resolved paths back
// into conflict, with the repository's merge store kept in step (each path
// recorded as soon as it is settled, so a failure part-way loses none).
// Both run as an operation of the project on either back end, so no other
// operation of the project can start while the index is being changed.

#include <memory>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::merge {

void install_conflict_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::merge
