#pragma once
// The command groups of this library, each installed on its own; a body runs
// on a command task and blocks it on git runs. install_timeline_commands
// (timeline_env.hpp) installs them all.

#include <memory>

#include "tw2/commands/timeline/timeline_env.hpp"

namespace tw2::commands::timeline {

// get_timeline_commits, get_timeline_snapshot, get_timeline_section,
// get_merge_commits, get_lane_sets, get_parent_lane, get_merge_source_branch.
void install_timeline_page_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);
// get_changed_file_entries, get_changed_paths, get_changed_paths_in_folder,
// get_changed_line_stats, get_changed_file_tree.
void install_changed_file_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);
// get_commit_files, get_multi_commit_files, get_commit_file_tree,
// get_multi_commit_file_tree, get_submodule_pointer_counts.
void install_commit_file_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);
// get_pull_state, get_commits_since.
void install_pull_state_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);
// vossel_submit.
void install_vossel_submit_command(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);

}  // namespace tw2::commands::timeline
