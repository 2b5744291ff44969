#pragma once
// Records of work on one repository of an open project, and the early check
// that refuses work while an exclusive operation of the project runs. Git and
// Vossel projects alike: one working copy takes one exclusive operation.

#include <expected>
#include <string>

#include "tw2/commands/open_project.hpp"
#include "tw2/commands/operations.hpp"

namespace tw2::operations {

// `repo_id` "" names the root repository; a nested one prefixes the title
// with its last part ("textures: Commit").
commands::OperationRecord new_scoped_operation(const commands::OpenProject& project, const std::string& repo_id,
                                               std::string kind, std::string icon, std::string title);

// `VcsError` NothingToDo with the conflict sentence while any exclusive
// operation of the project runs (a push included).
std::expected<void, vcs::VcsError> ensure_no_running_operation(const commands::OperationRunner& runner,
                                                               const commands::OpenProject& project);

}  // namespace tw2::operations
