/*
 * Fills in the record that describes an operation before it is run, and asks a runner whether a
 * project's work would conflict.
 */
#include "tw2/operations/scoped.hpp"

namespace tw2::operations {

commands::OperationRecord new_scoped_operation(const commands::OpenProject& project, const std::string& repo_id,
                                               std::string kind, std::string icon, std::string title) {
  commands::OperationRecord r;
  r.icon = std::move(icon);
  r.kind = std::move(kind);
  if (!repo_id.empty()) {
    // Only the last path segment enters the title: "libs/core" with "Undo" gives "core: Undo",
    // while r.repo keeps the whole id.
    auto slash = repo_id.rfind('/');
    r.title = (slash == std::string::npos ? repo_id : repo_id.substr(slash + 1)) + ": " + title;
    r.repo = repo_id;
  } else {
    r.title = std::move(title);
  }
  r.project_id = project.id;
  r.project_name = project.name;
  r.exclusive = true;
  // Callers that allow a cancel set this afterwards, before the record goes to the registry.
  r.cancelable = false;
  r.auto_open = true;
  return r;
}

std::expected<void, vcs::VcsError> ensure_no_running_operation(const commands::OperationRunner& runner,
                                                               const commands::OpenProject& project) {
  return runner.check_conflict(project.id, std::nullopt);
}

}  // namespace tw2::operations
