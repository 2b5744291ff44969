// Dropped items brought into the working views of the repositories that hold them.

#include <map>
#include <memory>

#include "command_support.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/include_dropped.hpp"

namespace tw2::commands::timeline {

namespace {

// The items dropped into one repository. paths[i] and is_dir[i] describe the same item, so the two
// lists must grow together.
struct DropGroup {
  operations::RepoHandle repo;
  std::vector<std::string> paths;  // relative to the repository, "/"-separated
  std::vector<bool> is_dir;
};

}  // namespace

std::expected<void, std::string> include_dropped_paths_in_view(const TimelineEnv& env, const std::string& project_id,
                                                               const std::vector<std::string>& paths,
                                                               const std::vector<bool>& is_dir,
                                                               commands::OperationContext& context) {
  if (paths.size() != is_dir.size()) return std::unexpected(std::string("paths and is_dir must be the same length"));
  if (!env.ops || !env.ops->repos) return std::unexpected(not_open_text(project_id));
  auto root = env.ops->repos->resolve_project_repo(project_id, "");
  if (!root) return std::unexpected(support::error_text(root.error()));
  // Checked before any view is changed, so a conflicting operation stops the whole drop and not
  // just a part of it.
  if (env.ops->registry)
    if (auto busy = env.ops->registry->check_conflict(project_id, std::nullopt); !busy)
      return std::unexpected(busy.error().display());

  std::map<std::string, DropGroup> groups;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Brings the path to one form for the lookup: "libs\a\" becomes "libs/a".
    std::string path = git::replace_all(paths[i], "\\", "/");
    while (path.ends_with('/')) path.pop_back();
    auto holding = find_repo_holding_path(env, project_id, path);
    // Skipped without an error when no repository holds the path, or when nothing of the path is
    // left inside the one that does.
    if (!holding || holding->second.empty()) continue;
    auto [it, inserted] = groups.try_emplace(holding->first);
    // The handle is resolved once, at the first path of a repository; later paths join the same
    // group.
    if (inserted) {
      auto handle = env.ops->repos->resolve_project_repo(project_id, holding->first);
      if (!handle) {
        // Removing the new group keeps the loop below from meeting one without a handle. A later
        // path in the same repository tries again.
        groups.erase(it);
        continue;
      }
      it->second.repo = std::move(*handle);
    }
    it->second.paths.push_back(std::move(holding->second));
    it->second.is_dir.push_back(is_dir[i]);
  }

  // The first failure ends the loop, and groups handled before it keep their widened views.
  for (auto& [key, group] : groups) {
    if (group.repo.is_vossel()) {
      if (!env.vossel) return std::unexpected(std::string(kNoVosselSeamText));
      if (auto done = env.vossel->include_dropped(group.repo, group.paths, group.is_dir, context); !done) return done;
      continue;
    }
    if (!group.repo.git) continue;
    // vector<bool> has no contiguous storage to span.
    std::unique_ptr<bool[]> flags(new bool[group.is_dir.size()]);
    // Copied element by element because vector<bool> packs its values, while the call takes a span
    // of real bools.
    std::copy(group.is_dir.begin(), group.is_dir.end(), flags.get());
    auto widened = git_service::include_dropped_paths_in_repo(
        *group.repo.git, group.paths, std::span<const bool>(flags.get(), group.is_dir.size()));
    if (!widened) return std::unexpected(widened.error().display());
  }
  return {};
}

}  // namespace tw2::commands::timeline
