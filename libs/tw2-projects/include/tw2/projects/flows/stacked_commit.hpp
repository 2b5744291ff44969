#pragma once
// The plan of a stacked commit: the user's sections (one per Git repository
// of a project, each with its own selection) turned into commits deepest
// repository first, a parent taking the new commits of the submodules
// committed in the same run. Also the deferral of a project's state-slice
// events while a multi-repository command runs, and the default of the
// take-versions switch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git_service/service.hpp"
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

// The process-wide table of state-event deferrals. While a project has a
// guard, its state-slice events are recorded (each slice and repository
// once, in order) instead of sent; the last guard's release sends them.
// Lock: `mutex_` guards `entries_`; events are sent after it is released.
class StateEventDeferrals {
 public:
  // Sends one slice event ("history", "changes", ...) of a repository.
  using Publish = std::function<void(std::uint8_t slice, const std::string& repo_id)>;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : table_(std::exchange(other.table_, nullptr)), project_(std::move(other.project_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class StateEventDeferrals;
    Guard(StateEventDeferrals* table, std::string project) : table_(table), project_(std::move(project)) {}
    StateEventDeferrals* table_;
    std::string project_;
  };

  // `publish` sends the recorded events when the project's last guard goes;
  // nested guards keep the first one's.
  Guard begin(const std::string& project_id, Publish publish);
  // True when the event was recorded (the project has a guard); the caller
  // sends it itself otherwise.
  bool defer(const std::string& project_id, std::uint8_t slice, const std::string& repo_id);
  bool deferring(const std::string& project_id) const;

 private:
  struct Entry {
    std::uint32_t count = 0;
    std::set<std::pair<std::uint8_t, std::string>> pending;
    Publish publish;
  };
  void end(const std::string& project_id);
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

StateEventDeferrals& state_event_deferrals();

// `state_event_deferrals().begin(project_id, publish)`.
StateEventDeferrals::Guard begin_state_event_deferral(const std::string& project_id,
                                                      StateEventDeferrals::Publish publish);

}  // namespace tw2::projects
