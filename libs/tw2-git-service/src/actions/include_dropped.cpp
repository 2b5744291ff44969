/*
 * Widens a repository's sparse checkout so that given files and folders are part of it again.
 * include_dropped_paths sorts project paths by the repository that holds them and calls
 * include_dropped_paths_in_repo once for each group. That one keeps the items the current
 * definition does not cover, then either adds folders to the cone or writes a new pattern list,
 * and reloads the state. The path and is_dir lists run in parallel throughout, so an item dropped
 * from one must be dropped from the other.
 */
#include "tw2/git_service/actions/include_dropped.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/sparse_patterns.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

vcs::VcsError state_not_ready_error() { return vcs::VcsError(vcs::vcs_errors::StateNotReady{}); }

vcs::VcsError length_mismatch() { return vcs::VcsError::internal("paths and is_dir must be the same length"); }

// `path` relative to the project root with '/' separators; none when it lies
// outside the project.
std::optional<std::string> project_relative(const std::filesystem::path& root, const std::string& path) {
  // With the root /w/p, "/w/p/a/../b" gives "b", while "/w/q" gives "../q" and is refused. The
  // work is on text alone: the path need not exist and symlinks are not followed.
  const std::filesystem::path given(git::replace_all(path, "\\", "/"));
  const std::filesystem::path relative =
      given.is_absolute() ? given.lexically_normal().lexically_relative(root.lexically_normal()) : given.lexically_normal();
  const std::string text = relative.generic_string();
  // The root itself (".") is refused as well. Testing for "../" and not just ".." lets a name such
  // as "..data" through, which lies inside the project.
  if (text.empty() || text == "." || text == ".." || text.starts_with("../") || relative.is_absolute()) return std::nullopt;
  return text;
}

// The items of one repository; is_dir[i] belongs to paths[i], with paths relative to that
// repository.
struct DropGroup {
  std::shared_ptr<GitRepoService> service;
  std::vector<std::string> paths;
  std::vector<bool> is_dir;
};

std::shared_ptr<GitRepoService> registered_service(const ProjectRepositories& project, const std::string& key) {
  // An entry without a service counts as not found, so callers need just one null check.
  for (const auto& [id, service] : project.registry)
    if (id == key && service) return service;
  return nullptr;
}

}  // namespace

// Returns the outcome without touching git's settings when the repository is not sparse or the
// items are already covered; changed is set only after git took the new definition.
git::GitExpected<DroppedItemsOutcome> include_dropped_paths_in_repo(GitRepoService& service,
                                                                    std::span<const std::string> paths,
                                                                    std::span<const bool> is_dir) {
  if (paths.size() != is_dir.size()) return std::unexpected(length_mismatch());
  if (state_not_ready(service)) return std::unexpected(state_not_ready_error());
  const auto& handles = service.provider();
  const auto& root = service.root();
  DroppedItemsOutcome outcome;
  const git::SparseState state = git::read_sparse_state(handles, root);
  if (state.kind == git::SparseKind::None) return outcome;
  auto file_patterns = git::read_sparse_settings(handles, root);
  if (!file_patterns) return std::unexpected(std::move(file_patterns.error()));

  // An item is covered when the definition covers a file inside it (folders)
  // or the file itself.
  std::vector<std::string> outside;
  std::vector<bool> outside_is_dir;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // "docs\api\" becomes "docs/api", so that the folder probe below does not get a doubled slash.
    // A path of nothing but slashes ends up empty and is skipped.
    std::string path = git::replace_all(paths[i], "\\", "/");
    while (path.ends_with('/')) path.pop_back();
    if (path.empty()) continue;
    // The folder docs is tested as "docs/x". The file need not exist, as it only serves to ask
    // whether the definition reaches inside the folder.
    const std::string probe = is_dir[i] ? path + "/x" : path;
    if (!paths_outside_sparse(*file_patterns, std::span(&probe, 1)).empty()) {
      outside.push_back(path);
      outside_is_dir.push_back(is_dir[i]);
    }
  }
  if (outside.empty()) return outcome;

  ActionGuard guard = acquire_action_guard(service);
  // A cone is made of folders, so it can simply be extended if all items are folders. With the
  // folder docs and the file README.md, the cone is turned into a pattern list that holds both.
  const bool add = state.kind == git::SparseKind::Cone &&
                   std::all_of(outside_is_dir.begin(), outside_is_dir.end(), [](bool d) { return d; });
  git::GitExpected<git::SparseChange> changed;
  if (add) {
    changed = git::add_sparse_folders(handles, root, outside);
  } else {
    // vector<bool> has no contiguous storage to span.
    std::unique_ptr<bool[]> is_file(new bool[outside.size()]);
    // Flipped on purpose: add_sparse_patterns gets flags that mark files, while this method
    // collects flags that mark folders.
    for (std::size_t i = 0; i < outside.size(); ++i) is_file[i] = !outside_is_dir[i];
    const std::span<const bool> files(is_file.get(), outside.size());
    const std::vector<std::string> patterns = add_sparse_patterns(
        state.kind == git::SparseKind::Cone ? SparsePatternBase::FromCone : SparsePatternBase::Given, state.patterns,
        outside, files);
    changed = git::set_sparse_patterns(handles, root, patterns, false);
  }
  if (!changed) return std::unexpected(std::move(changed.error()));
  outcome.kept_set_aside = std::move(changed->kept_set_aside);
  outcome.changed = true;
  // Given up before the reload, as after_step does for continued operations.
  guard.release();
  const SliceKind slices[] = {SliceKind::Tree, SliceKind::Changes, SliceKind::Sparse};
  // An error here concerns the reload; the wider definition is already in place.
  if (auto published = reload_state_after_head_change(service, slices); !published)
    return std::unexpected(std::move(published.error()));
  return outcome;
}

// Grouping gives a repository one change and one reload however many of its items were asked for.
// The first failure ends the run, and repositories handled before it, in key order, stay widened.
git::GitExpected<void> include_dropped_paths(ProjectRepositories& project, std::span<const std::string> paths,
                                             std::span<const bool> is_dir) {
  if (paths.size() != is_dir.size()) return std::unexpected(length_mismatch());
  std::map<std::string, DropGroup> groups;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto relative = project_relative(project.root, paths[i]);
    // Items outside the project are passed over without an error, as are those with no registered
    // service and those that name a repository itself.
    if (!relative) continue;
    auto [key, rest] = repo_holding_path(project, *relative);
    auto service = registered_service(project, key);
    if (!service || rest.empty()) continue;
    DropGroup& group = groups[key];
    group.service = std::move(service);
    group.paths.push_back(std::move(rest));
    group.is_dir.push_back(is_dir[i]);
  }
  for (const auto& [key, group] : groups) {
    // vector<bool> has no contiguous storage to span.
    std::unique_ptr<bool[]> flags(new bool[group.is_dir.size()]);
    // The lengths match because paths and is_dir are filled side by side above, which the size
    // check in include_dropped_paths_in_repo relies on.
    std::copy(group.is_dir.begin(), group.is_dir.end(), flags.get());
    auto widened = include_dropped_paths_in_repo(*group.service, group.paths,
                                                 std::span<const bool>(flags.get(), group.is_dir.size()));
    if (!widened) return std::unexpected(std::move(widened.error()));
  }
  return {};
}

}  // namespace tw2::git_service
