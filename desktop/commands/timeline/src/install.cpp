/*
 * Connects the library's command groups to one dispatcher by running the installer of each group
 * in turn. All of them get the same shared environment, so what one command caches there is
 * visible to the others.
 */
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/commands/timeline/submodules.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"

namespace tw2::commands::timeline {

void install_timeline_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<const TimelineEnv> env) {
  install_timeline_page_commands(dispatcher, env);
  install_changed_file_commands(dispatcher, env);
  install_commit_file_commands(dispatcher, env);
  install_pull_state_commands(dispatcher, env);
  install_vossel_submit_command(dispatcher, env);
  install_sparse_commands(dispatcher, env);
  install_submodule_commands(dispatcher, env);
  install_commit_plan_command(dispatcher, env);
  install_vossel_ops_commands(dispatcher, env);
}

}  // namespace tw2::commands::timeline
