#pragma once
// `abort_in_progress` and `continue_in_progress`: cancelling or finishing an
// interrupted merge, rebase, cherry-pick or revert of the root or a nested
// repository, with the merge store kept in step (gone after an abort or a
// finished operation; exactly the new conflicts after a continue that
// stopped again). Both refuse while another operation of the project runs.

#include <memory>
#include <string>
#include <vector>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::merge {

void install_in_progress_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::merge
