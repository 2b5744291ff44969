#pragma once
// The sparse views' shared steps: requested paths grouped by the repository
// that holds them, the per-repository and project preflight, the check
// decision, the sparse submodules of a scope, and the Git work of the two
// changing commands. Blocks on git runs; call from a command task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/dispatch/arg_records.hpp"

namespace tw2::commands::timeline {

struct SparseGroup {
  operations::RepoHandle repo;
  std::string key;                 // the repository's project-relative location; "" for the root
  std::vector<std::string> paths;  // relative to the repository, in request order
};
struct SparseTargets {
  std::vector<std::string> submodules;  // project-relative, in request order
  std::vector<SparseGroup> groups;      // by key, bytewise (the root first)
};

// (repository key, path inside it) for a project-relative path; "Invalid
// project path: {}" for an absolute path or one with "." or "..".
std::expected<std::pair<std::string, std::string>, std::string> find_repo_holding_path(const TimelineEnv& env,
                                                                                       const std::string& project_id,
                                                                                       std::string_view path);
std::expected<SparseTargets, std::string> group_sparse_targets(const TimelineEnv& env, const std::string& project_id,
                                                               const std::vector<std::string>& paths);

// Per path (relative to the repository): a file, not a folder, by the loaded
// file tree; without a node there, by whether its name has an extension.
std::vector<bool> sparse_target_is_file(const git_service::GitRepoService& service,
                                        const std::vector<std::string>& paths);

// One Git repository's report (targets relative to it): pending changes and
// protected paths inside the targets, targets without tracked files and a
// sample of ignored files (make sparse), the cone safety of the result and
// the current mode.
std::expected<SparsePreflightReport, std::string> git_sparse_preflight(git_service::GitRepoService& service,
                                                                       SparseActionKind kind,
                                                                       const std::vector<std::string>& targets);
// The project's report: the groups' reports made project-relative, in group
// order, plus the ignored files of submodule targets (make sparse).
std::expected<SparsePreflightReport, std::string> preflight_sparse_action(const TimelineEnv& env,
                                                                          const std::string& project_id,
                                                                          const dispatch::SparseAction& action);
nlohmann::ordered_json sparse_report_json(const SparsePreflightReport& report);
// The first matching rule of the check: protected, nothingToExclude,
// pendingChanges, confirmDownloadAll, askIgnored, proceed.
nlohmann::ordered_json sparse_check_decision(const SparsePreflightReport& report, SparseActionKind kind, bool yes,
                                             std::optional<bool> clear_ignored_setting);

// The sparse nested repositories strictly inside the scopes, in registry
// order, a sparse one inside another kept one left out.
std::vector<std::string> list_sparse_submodules(const TimelineEnv& env, const std::string& project_id,
                                                const std::vector<std::string>& scopes);

// "{} could not be downloaded: {}" with " (and 1 more submodule)" or
// " (and {} more submodules)"; "" without failures.
std::string submodule_failure_text(const std::vector<std::pair<std::string, std::string>>& failures);
// "Offloading" (Git) or "Excluding" (Vossel); "{} {} items" for several paths.
std::string make_sparse_title(bool vossel, std::size_t count);

struct MakeSparseOptions {
  bool proceed_non_cone = false;
  bool clear_ignored = false;
};
// An object with `proceed_non_cone` (required) and `clear_ignored`, or an
// array of one or two booleans in that order.
std::expected<MakeSparseOptions, std::string> make_sparse_options_from_json(const nlohmann::json& value);

// The Git side of make_sparse in one repository: the check's refusals, the
// ignored files cleared when asked, the non-cone pattern list with every
// target excluded, and the state reloaded.
std::expected<void, tw2::vcs::VcsError> git_make_sparse(git_service::GitRepoService& service,
                                                   const std::vector<std::string>& targets,
                                                   const MakeSparseOptions& options,
                                                   const commands::OperationContext& context);
// The Git side of disable_sparse: refused while the state loads; LFS content
// of the offloaded files fetched first (a failed lookup or fetch is logged as
// a warning and the work goes on; only a cancelled one stops); the sparse
// checkout disabled; the state reloaded; the listed sparse submodules brought
// back, their failures as one text.
std::expected<void, tw2::vcs::VcsError> git_disable_sparse(git_service::GitRepoService& service,
                                                      const std::vector<std::string>& submodules,
                                                      const std::string& project_id, const TimelineEnv& env,
                                                      const commands::OperationContext& context);

struct DownloadOptions {
  bool proceed_non_cone = false;
};
// An object with `proceed_non_cone`, or an array holding exactly one boolean.
std::expected<DownloadOptions, std::string> download_options_from_json(const nlohmann::json& value);

// The tracked files within `paths` (the whole repository for none) that
// .gitattributes hands to LFS; `cancel` stops the attribute lookup.
std::expected<std::vector<std::string>, tw2::vcs::VcsError> lfs_files_within(const git_service::GitRepoService& service,
                                                                      const std::vector<std::string>& paths,
                                                                      const tw2::vcs::CancellationToken& cancel);

// The Git side of download in one repository: refused while the state loads;
// an unreadable sparse state is the error; nothing to do without sparse
// checkout; a file needs consent in cone mode (ConeViolation); the LFS content
// fetched first (a failed fetch is logged as a warning and the paths are added
// anyway; only a cancelled one stops); the paths added; sparse and changes
// reloaded.
std::expected<void, tw2::vcs::VcsError> git_download(git_service::GitRepoService& service,
                                                const std::vector<std::string>& paths, bool proceed_non_cone,
                                                const commands::OperationContext& context);

// preflight_sparse, sparse_check, get_sparse_state, make_sparse, disable_sparse, download.
void install_sparse_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env);


// Items dropped into a project (project-relative, "\" or "/" separated; one
// folder flag each) are brought into the working view of the repository that
// holds each: the Git repository's sparse definition is widened, the Vossel
// view filter includes them ("Adding dropped files…"). Repositories go in key
// order, the first failure ends it. Refused before anything is looked at:
// "paths and is_dir must be the same length", then the project's open check
// and another exclusive operation of the project. Items in no repository are
// skipped. Blocks on git runs and Vossel actions; call from a command task.
std::expected<void, std::string> include_dropped_paths_in_view(const TimelineEnv& env, const std::string& project_id,
                                                               const std::vector<std::string>& paths,
                                                               const std::vector<bool>& is_dir,
                                                               commands::OperationContext& context);

}  // namespace tw2::commands::timeline
