#pragma once
// The submodule commands' shared pieces: the folder name of a titled
// operation, the recursive submodule listing, the per-project row cache, the
// password check of a new submodule's URL, and the work of removing a
// submodule and of deleting a kept folder. Blocks on git runs.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/git/repo_rows.hpp"
#include "tw2/git/submodule_rows.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::commands::timeline {

// Backslashes turned into "/", the part after the last "/"; the whole path
// when that part is empty.
std::string submodule_folder_name(std::string_view path);

// Every submodule below `root` (downloaded ones descended into), paths
// prefixed with `prefix`; the first listing failure, nested ones included.
std::expected<std::vector<git::SubmoduleListEntry>, tw2::vcs::VcsError> list_submodule_entries(
    const git::GitRunnerHandles& handles, const std::filesystem::path& root, std::string_view prefix,
    std::uint32_t depth);

// Rows live as long as the opening of the project that stored them:
// `opening` is that opening's root repository service (null for a Vossel
// project), and a project closed and opened again reads none of the rows of
// its earlier opening.
// Lock: `mutex_` guards `rows_`; held only to copy or replace a list.
class RepoRowCache {
 public:
  std::optional<std::vector<git::RepoRow>> read(const std::string& project_id,
                                                const std::shared_ptr<const void>& opening) const;
  void store(const std::string& project_id, const std::shared_ptr<const void>& opening,
             std::vector<git::RepoRow> rows);

 private:
  struct Entry {
    std::weak_ptr<const void> opening;
    std::vector<git::RepoRow> rows;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> rows_;
};

// A URL with a scheme whose part before the host holds "user:password".
bool url_carries_password(std::string_view url);

// The repository service's submodule removal (remove_submodule_action)
// without a cancellation token.
git::GitExpected<void> remove_submodule_work(git_service::GitRepoService& service, std::string_view path);

// Deletes the kept folder of a removed submodule (`rel` relative to the
// service's repository) after the checks: plain names, an enclosing
// repository lists it as untracked, it is a repository that the history of
// HEAD touched, and neither it nor a submodule of it holds uncommitted
// changes, or commits or stashes that no remote has (those would be lost with
// it). The state is reloaded whatever the deletion's outcome once the checks
// passed.
git::GitExpected<void> delete_kept_folder_work(git_service::GitRepoService& service, std::string_view rel);

// The project's repository rows: the root repository's row first, then the
// submodules' (nested ones included). Vossel projects have none.
std::expected<std::vector<git::RepoRow>, std::string> load_project_repo_rows(const TimelineEnv& env,
                                                                            const operations::RepoHandle& root,
                                                                            const std::string& project_id);

struct CommitPlanStep {
  std::vector<std::string> takes;
  bool commits = false;
  std::vector<std::string> blocked;
  bool operator==(const CommitPlanStep&) const = default;
};
struct CommitPlan {
  bool stacked = false;
  std::map<std::string, CommitPlanStep> steps;  // by repository id, bytewise
};
struct CommitPlanInput {
  std::string page_repo;                        // normalised
  std::map<std::string, std::uint64_t> checked;  // normalised ids
  bool take = true;
  bool page_stuck = false;
  bool pushes_first = false;
};
// How a commit from the page's repository runs: deepest repositories first,
// each recording the new pointers of its direct submodules unless it is stuck.
CommitPlan build_commit_plan(const CommitPlanInput& input, const std::vector<git::RepoRow>& rows);
nlohmann::ordered_json commit_plan_json(const CommitPlan& plan);

// list_submodules, get_submodule_card, get_repo_rows, update_submodule,
// connect_submodule, disconnect_submodule, add_submodule,
// checkout_submodule_folder, clear_submodule_folder, remove_submodule,
// delete_kept_submodule_folder, get_commit_plan.
void install_submodule_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);
void install_commit_plan_command(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);

}  // namespace tw2::commands::timeline
