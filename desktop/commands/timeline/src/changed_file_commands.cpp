// The working copy's changes: the paged entry list, the changed paths (all,
// or below a folder), the line statistics and the one-level folder tree.

#include <filesystem>
#include <set>

#include "command_support.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/projects/flows/history_actions.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using git_service::TreeNode;
using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;

namespace {

// The listed nodes of the tree, in tree order, as copies.
std::vector<TreeNode> listed_nodes(const git_service::ArenaTree& tree, bool without_untracked_repos) {
  std::vector<TreeNode> out;
  for (const TreeNode& n : tree.nodes)
    if (is_listed_change(n) && !(without_untracked_repos && n.untracked_repository)) out.push_back(n);
  return out;
}

struct RepoArgs {
  std::string project_id;
  std::optional<std::string> repo;
};

CommandResult get_changed_file_entries(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto filter = dispatch::read_opt_string(a, "filterText");
  if (!filter) return std::unexpected(filter.error());
  auto field = dispatch::read_opt_string(a, "sortField");
  if (!field) return std::unexpected(field.error());
  auto direction = dispatch::read_opt_string(a, "sortDirection");
  if (!direction) return std::unexpected(direction.error());
  auto offset = dispatch::read_opt_usize(a, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = dispatch::read_opt_usize(a, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  auto tree = support::changes_tree(env, *repo);
  if (!tree) return std::unexpected(tree.error());

  std::vector<TreeNode> nodes = listed_nodes(*tree, false);
  std::uint64_t unfiltered = 0;
  for (const TreeNode& n : nodes)
    if (!n.untracked_repository) ++unfiltered;
  apply_cached_labels(env.metadata.get(), nodes);
  nodes = projects::filter_changed_entries(nodes, filter->value_or(""));
  const std::uint64_t total = nodes.size();
  sort_tree_nodes(nodes, field->value_or("name"), direction->value_or("asc"));
  const auto [start, end] = page_bounds(nodes.size(), *offset, *limit);
  ordered_json entries = ordered_json::array();
  for (std::size_t i = start; i < end; ++i) {
    nodes[i].path = join_with_slash(repo->repo_id, nodes[i].path);
    entries.push_back(git_service::tree_node_json(nodes[i]));
  }
  ordered_json out;
  out["entries"] = std::move(entries);
  out["total_count"] = total;
  out["total_unfiltered_count"] = unfiltered;
  return out;
}

CommandResult get_changed_paths(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto filter = dispatch::read_opt_string(a, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  auto tree = support::changes_tree(env, *repo);
  if (!tree) return std::unexpected(tree.error());
  const std::vector<TreeNode> nodes =
      projects::filter_changed_entries(listed_nodes(*tree, true), filter->value_or(""));
  json out = json::array();
  for (const TreeNode& n : nodes) out.push_back(join_with_slash(repo->repo_id, dispatch::lossy_text(n.path)));
  return out;
}

// The changes below one folder of a repository: "projectId", "folderPath"
// (relative to the project) and "repo", read in that order.
struct FolderChanges {
  operations::RepoHandle repo;
  std::string folder;  // relative to the repository; empty: all of it
  git_service::ArenaTree tree;
};

std::expected<FolderChanges, json> read_folder_changes(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto folder_arg = dispatch::read_string(a, "folderPath");
  if (!folder_arg) return std::unexpected(folder_arg.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  auto folder = folder_in_repository(repo->repo_id, *folder_arg);
  if (!folder) return fail(folder.error());
  auto tree = support::changes_tree(env, *repo);
  if (!tree) return std::unexpected(tree.error());
  return FolderChanges{std::move(*repo), std::move(*folder), std::move(*tree)};
}

CommandResult get_changed_paths_in_folder(const TimelineEnv& env, const CommandArgs& a) {
  auto changes = read_folder_changes(env, a);
  if (!changes) return std::unexpected(changes.error());
  const auto& [repo, folder, tree] = *changes;
  std::vector<const TreeNode*> candidates;
  if (folder.empty()) {
    for (const TreeNode& n : tree.nodes) candidates.push_back(&n);
  } else {
    candidates = git_service::arena_tree_files_under(tree, folder);
  }
  json out = json::array();
  for (const TreeNode* n : candidates)
    if (is_listed_change(*n) && !n->untracked_repository)
      out.push_back(join_with_slash(repo.repo_id, dispatch::lossy_text(n->path)));
  return out;
}

CommandResult get_changed_line_stats(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  std::expected<std::vector<git::CommitFileChange>, std::string> stats;
  if (repo->is_vossel()) {
    if (!env.vossel) return fail(std::string(kNoVosselSeamText));
    auto counted = env.vossel->changed_line_stats(*repo);
    if (!counted) return fail(counted.error());
    stats = std::move(*counted);
  } else {
    git::NumstatQuery query;
    query.rev = "HEAD";
    // Before the first commit HEAD names nothing: the staged files count
    // against the empty tree.
    if (auto unborn = git::head_is_unborn(repo->git->provider(), repo->git->root()); unborn && *unborn)
      if (auto empty = git::empty_tree_id(repo->git->provider(), repo->git->root())) query.rev = std::move(*empty);
    auto numstat = git::diff_numstat(repo->git->provider(), repo->git->root(), query);
    // A failed run is reported: an empty list would read as "no changed lines".
    if (!numstat) return fail(numstat.error().display());
    stats = std::move(*numstat);
  }
  std::set<std::string> submodules;
  std::error_code ec;
  if (!repo->is_vossel() && std::filesystem::is_regular_file(repo->git->root() / ".gitmodules", ec)) {
    auto tree = support::changes_tree(env, *repo);
    if (tree) {
      for (const TreeNode& n : tree->nodes)
        if (n.kind == git::TreeNodeKind::Submodule) {
          std::string p = n.path;
          std::replace(p.begin(), p.end(), '\\', '/');
          submodules.insert(std::move(p));
        }
    } else {
      logging::log(logging::Level::Warn, "app",
                   "line stats: changes unreadable, submodule rows keep their counts: " +
                       (tree.error().is_string() ? tree.error().get<std::string>() : tree.error().dump()),
                   {});
    }
  }
  ordered_json out = ordered_json::array();
  for (const auto& s : *stats) {
    const std::string path = dispatch::lossy_text(s.path);
    if (submodules.contains(path)) continue;
    ordered_json row;
    row["path"] = join_with_slash(repo->repo_id, path);
    row["additions"] = s.additions;
    row["deletions"] = s.deletions;
    row["is_binary"] = s.is_binary;
    out.push_back(std::move(row));
  }
  return out;
}

CommandResult get_changed_file_tree(const TimelineEnv& env, const CommandArgs& a) {
  auto changes = read_folder_changes(env, a);
  if (!changes) return std::unexpected(changes.error());
  const auto& [repo, folder, tree] = *changes;
  std::vector<TreeNode> listed = listed_nodes(tree, false);
  std::vector<ChangePair> pairs;
  for (const TreeNode& n : listed)
    pairs.push_back({dispatch::lossy_text(n.path), std::string(git::node_status_text(n.status))});
  FolderAggregation agg = aggregate_change_folders(pairs, folder);
  std::vector<TreeNode> files;
  for (TreeNode& n : listed)
    if (agg.files.contains(dispatch::lossy_text(n.path))) files.push_back(std::move(n));
  apply_cached_labels(env.metadata.get(), files);
  for (auto& f : agg.folders) f.path = join_with_slash(repo.repo_id, f.path);
  ordered_json file_list = ordered_json::array();
  for (TreeNode& n : files) {
    n.path = join_with_slash(repo.repo_id, n.path);
    file_list.push_back(git_service::tree_node_json(n));
  }
  return dispatch::commit_file_tree_json(folders_json(agg.folders), std::move(file_list));
}

}  // namespace

void install_changed_file_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("get_changed_file_entries", get_changed_file_entries);
  bind("get_changed_paths", get_changed_paths);
  bind("get_changed_paths_in_folder", get_changed_paths_in_folder);
  bind("get_changed_line_stats", get_changed_line_stats);
  bind("get_changed_file_tree", get_changed_file_tree);
}

}  // namespace tw2::commands::timeline
