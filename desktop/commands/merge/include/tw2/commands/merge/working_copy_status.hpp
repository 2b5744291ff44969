#pragma once
// `working_copy_status`: one repository's changed paths, branch and HEAD,
// interrupted operation, conflict display data and side revisions, with the
// paths of a nested repository made project-relative. No operation, no
// events, no log lines; the merge store is not touched.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/git_service/working_copy_status.hpp"

namespace tw2::commands::merge {

// Every element p becomes `prefix`/p; an empty prefix leaves the list.
void prefix_all_paths(const std::string& prefix, std::vector<std::string>& paths);

// The status with every path (entries, their rename sources, conflict paths,
// conflict metadata keys) prefixed by `repo_id`; "" changes nothing.
git_service::ProjectWorkingCopyStatus prefix_status_paths(git_service::ProjectWorkingCopyStatus status,
                                                          const std::string& repo_id);

// The reply, written by the status record's one writer: a path that is not
// UTF-8 goes out with U+FFFD for its bad bytes, so the reply can always be
// serialised.
nlohmann::ordered_json working_copy_status_reply(const git_service::ProjectWorkingCopyStatus& status);

void install_working_copy_status_command(dispatch::Dispatcher& dispatcher, std::shared_ptr<vcs::VcsCommandEnv> env);

}  // namespace tw2::commands::merge
