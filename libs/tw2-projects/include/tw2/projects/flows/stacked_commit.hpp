#pragma once
// The plan of a stacked commit: the user's sections (one per Git repository
// of a project, each with its own selection) turned into commits deepest
// repository first, a parent taking the new commits of the submodules
// committed in the same run. Also the deferral of a project's state-slice
// events while a multi-repository command runs, and the default of the
// take-versions switch.

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/projects/commit_selection.hpp"

namespace tw2::projects {

struct StackSection {
  std::string repo_id;  // "" names the root repository
  CommitSelection selection;
};

struct StackPlanEntry {
  std::string repo_id;
  std::shared_ptr<git_service::GitRepoService> service;
  std::vector<std::string> paths;  // repository-relative, never empty
};

// What the plan needs of the open project; the open-project registry
// provides it. Implementations take their own locks and hold none on return.
class StackProject {
 public:
  virtual ~StackProject() = default;
  virtual std::string project_name() const = 0;
  // The Git service of a repository of the project; the error is the text the command returns.
  virtual std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> git_repo(
      const std::string& repo_id) = 0;
  // Every Git repository of the project (root and nested) with its service.
  virtual std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> git_repositories() = 0;
};

inline constexpr std::string_view kStackParentWarning =
    "stacked commit: could not read the changes of a repository to take its submodules' new versions";

// The repository of a section: "{label} is not part of this list of changes."
// when `change_list` lacks it, "{label} is listed twice." when `seen` holds
// it; the label is the folder name, or the project's name for the root.
std::expected<std::string, std::string> resolve_stack_section(const StackProject& project,
                                                              const std::vector<std::string>& change_list,
                                                              std::set<std::string>& seen,
                                                              const StackSection& section);

// `change_list`: the repository ids of the list being committed; `scope`:
// the repository the command works in ("" for a project-wide command).
// Errors: the first section that cannot be resolved, or whose changes cannot
// be read, as its text. Blocks on git runs.
std::expected<std::vector<StackPlanEntry>, std::string> commit_repository_stack(
    StackProject& project, const std::vector<std::string>& change_list, const std::vector<StackSection>& sections,
    bool take_versions, const std::string& scope = {});

// `link_submodules` of the "git" section of "application.ini" in `data_dir`;
// true when unset.
bool read_app_setting_flag(const std::filesystem::path& data_dir);

// Holds back the project's state-slice events while a multi-repository
// command runs: while a guard of the project lives, `publish_vcs_state_slice`
// records each (event, repository) pair once; the release of the project's
// last guard sends every recorded pair once, ordered by event name, then
// repository id. Guards nest.
using StateEventDeferral = git_service::StateEventBatch;

StateEventDeferral begin_state_event_deferral(const git_service::AppEventSink& app, const std::string& project_id);

}  // namespace tw2::projects
