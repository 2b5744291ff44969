/*
 * Completes the repository rows read from git with what the loaded changes of the surrounding
 * repository say about each one as a submodule. load_repo_rows asks repo_holding_path for the
 * registered repository closest around a row, then looks up the rest of the row's path in that
 * repository's changes tree. The project's own changes are loaded first, because the outermost
 * rows are filled from them. Rows are handled in list order, and a row found to have changes lets
 * the rows after it that lie inside it trigger a load of their own.
 */
#include "tw2/git_service/repo_rows.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>
#include <span>

#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

// Empty and "." parts are dropped, so "a//./b/" gives a and b, while ".." is kept as it stands.
// The parts are views, so the text behind path must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : git::split(path, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::shared_ptr<GitRepoService> registered(const ProjectRepositories& project, std::string_view id) {
  for (const auto& [key, service] : project.registry)
    if (key == id) return service;
  return nullptr;
}

// The submodule record of the node at `path` in a loaded changes slice.
std::optional<git::SubmoduleInfo> changes_submodule_info(const GitRepoService& service, std::string_view path) {
  std::optional<git::SubmoduleInfo> info;
  const std::string wanted = join(components(path));
  service.state().changes.with_value([&](const ChangesState& changes) {
    const TreeNode* node = arena_tree_lookup_path(changes.tree, wanted);
    // A node of another kind gives no record, just like a path that is not in the tree.
    if (node && node->kind == git::TreeNodeKind::Submodule) info = node->submodule;
  });
  return info;
}

}  // namespace

// The longest registered id that lies strictly above the path wins. With ids "a" and "a/b", the
// path "a/b/c" gives "a/b" and "c", but "a/b" itself gives "a" and "b". When no id fits, the id
// stays empty and the whole path is returned in its joined form.
std::pair<std::string, std::string> repo_holding_path(const ProjectRepositories& project, std::string_view path) {
  const auto parts = components(path);
  std::size_t best = 0;
  std::string best_id;
  for (const auto& [id, service] : project.registry) {
    const auto id_parts = components(id);
    // A repository is held by the one around it, never by itself.
    if (id_parts.empty() || id_parts.size() >= parts.size() || id_parts.size() <= best) continue;
    // Whole parts are compared, so "ab/c" does not count as lying in "a". The size test above
    // keeps the comparison within parts.
    if (std::equal(id_parts.begin(), id_parts.end(), parts.begin())) {
      best = id_parts.size();
      best_id = id;
    }
  }
  return {best_id, join(std::span(parts).subspan(best))};
}

git::GitExpected<std::vector<git::RepoRow>> load_repo_rows(ProjectRepositories& project) {
  auto rows = git::read_repo_rows(project.handles, project.root);
  if (!rows) return rows;
  if (project.paused_fetch_reason)
    for (git::RepoRow& row : *rows) row.fetch_paused = project.paused_fetch_reason(row.path);

  if (auto own = registered(project, "")) {
    // A failed load is only logged; the rows are still built from whatever state is there.
    if (auto loaded = ensure_changes_state_loaded(*own); !loaded)
      logging::log(logging::Level::Warn, "app",
                   "repo rows: the project's changes could not be loaded: " + loaded.error().display(), {});
  }
  // Only a submodule that shows changes has its own changes loaded for the
  // rows below it; the others use what is loaded already.
  std::set<std::string> with_changes;
  for (git::RepoRow& row : *rows) {
    const auto [key, rest] = repo_holding_path(project, row.path);
    const auto service = registered(project, key);
    // Without a registered holder the row keeps the values it was read with, its section included.
    if (!service) continue;
    if (with_changes.contains(key)) {
      if (auto loaded = ensure_changes_state_loaded(*service); !loaded)
        logging::log(logging::Level::Warn, "app",
                     "repo rows: the changes of " + key + " could not be loaded: " + loaded.error().display(), {});
    }
    // Reset first, because a submodule missing from the holder's changes tree counts as unchanged
    // and must not keep older values.
    row.has_changes = false;
    row.relation = git::SubmoduleRelation::Same;
    row.recorded.reset();
    row.version_ahead = row.version_behind = 0;
    if (auto info = changes_submodule_info(*service, rest)) {
      row.has_changes = info->modified || info->untracked;
      row.relation = info->relation;
      row.recorded = info->recorded;
      row.version_ahead = info->ahead;
      row.version_behind = info->behind;
    }
    if (row.has_changes) with_changes.insert(row.path);
    // Decided last, since the check is given the whole row and must see the fields set above.
    row.section = git::repo_row_needs_attention(row);
  }
  return rows;
}

}  // namespace tw2::git_service
