/*
 * Works out which repositories of a project to commit together, and which paths in each, ordered
 * so that nested ones come before those containing them. commit_repository_stack resolves the
 * requested sections, loads their changes, optionally adds the scope repository and submodules of
 * the repositories it has looked at, sorts by depth and turns each selection into paths. The
 * result is a plan for the caller. A requested section that cannot be resolved or loaded ends the
 * run, while an added repository that cannot be loaded is logged and skipped.
 */
#include "tw2/projects/flows/stacked_commit.hpp"

#include <algorithm>
#include <unordered_set>

#include "tw2/logging/event.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/commit_paths.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::projects {

namespace {
struct StackRecord {
  std::string repo_id;
  git_service::ChangesState changes;
  std::shared_ptr<git_service::GitRepoService> service;
  CommitSelection selection;
};

std::string stack_label(const StackProject& project, const std::string& repo_id) {
  return repo_id.empty() ? project.project_name() : std::string(vcs::last_path_part(repo_id));
}

void add_submodule_ids(const StackRecord& record, std::unordered_set<std::string>& eligible) {
  // Node paths are relative to their repository, so its id is put in front: submodule "core" in
  // repository "libs" becomes "libs/core", the form in which repository ids are compared later.
  for (const auto& node : record.changes.tree.nodes)
    if (node.kind == git::TreeNodeKind::Submodule) eligible.insert(vcs::join_with_slash(record.repo_id, node.path));
}

// A merge, a rebase, another operation in progress or a single conflicted node is enough. The
// check is applied to repositories added by take_versions, not to the requested sections.
bool blocks_stacking(const git_service::ChangesState& changes) {
  const bool interrupted =
      changes.in_progress && !std::holds_alternative<git::in_progress_ops::None>(*changes.in_progress);
  if (changes.is_merging || changes.is_rebasing || interrupted) return true;
  return std::any_of(changes.tree.nodes.begin(), changes.tree.nodes.end(),
                     [](const git_service::TreeNode& n) { return n.status == git_service::NodeStatus::Conflicted; });
}
}  // namespace

std::expected<std::string, std::string> resolve_stack_section(const StackProject& project,
                                                              const std::vector<std::string>& change_list,
                                                              std::set<std::string>& seen,
                                                              const StackSection& section) {
  // The parsed id is what gets compared and stored in seen, so two spellings that parse to one id
  // count as a duplicate.
  auto parsed = vcs::parse_repository_id(section.repo_id);
  if (!parsed) return std::unexpected(parsed.error().display());
  const std::string& id = *parsed;
  if (std::find(change_list.begin(), change_list.end(), id) == change_list.end())
    return std::unexpected(stack_label(project, id) + " is not part of this list of changes.");
  if (!seen.insert(id).second) return std::unexpected(stack_label(project, id) + " is listed twice.");
  return id;
}

std::expected<std::vector<StackPlanEntry>, std::string> commit_repository_stack(
    StackProject& project, const std::vector<std::string>& change_list, const std::vector<StackSection>& sections,
    bool take_versions, const std::string& scope) {
  // The sections are all resolved before any changes are loaded, so a bad one fails early.
  // resolved gets one entry per section, which lets index i pair it with sections[i] below.
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> resolved;
  for (const auto& section : sections) {
    auto id = resolve_stack_section(project, change_list, seen, section);
    if (!id) return std::unexpected(id.error());
    auto service = project.git_repo(*id);
    if (!service) return std::unexpected(service.error());
    resolved.emplace_back(std::move(*id), std::move(*service));
  }
  std::vector<StackRecord> records;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    auto changes = get_or_load_changes_state(*resolved[i].second);
    if (!changes) return std::unexpected(changes.error().display());
    records.push_back({resolved[i].first, std::move(*changes), resolved[i].second, sections[i].selection});
  }

  if (take_versions) {
    std::unordered_set<std::string> eligible;
    for (const auto& r : records) add_submodule_ids(r, eligible);
    auto repositories = project.git_repositories();
    // Shallow first, so a repository's submodules become eligible before the loop reaches them:
    // visiting "a" adds "a/b", and "a/b" can then add "a/b/c".
    std::stable_sort(repositories.begin(), repositories.end(), [](const auto& a, const auto& b) {
      return vcs::count_path_parts(a.first) < vcs::count_path_parts(b.first);
    });
    for (auto& [id, service] : repositories) {
      const bool recorded = std::any_of(records.begin(), records.end(), [&](const StackRecord& r) { return r.repo_id == id; });
      if (recorded || (id != scope && !eligible.contains(id))) continue;
      auto changes = get_or_load_changes_state(*service);
      if (!changes) {
        logging::log(logging::Level::Warn, "app", kStackParentWarning,
                     {{"repo", id}, {"error", changes.error().display()}});
        continue;
      }
      StackRecord parent{id, std::move(*changes), service, SelectionAll{}};
      // Done even when the repository itself is blocked and left out, so its submodules are still
      // considered.
      add_submodule_ids(parent, eligible);
      if (!blocks_stacking(parent.changes)) records.push_back(std::move(parent));
    }
  }

  // Deepest first, the reverse of the order above: "a/b" must be in committed before "a" is
  // examined, or "a" would miss the submodule's new commit. Equal depths keep their order.
  std::stable_sort(records.begin(), records.end(), [](const StackRecord& a, const StackRecord& b) {
    return vcs::count_path_parts(a.repo_id) > vcs::count_path_parts(b.repo_id);
  });

  std::unordered_set<std::string> committed;
  std::vector<StackPlanEntry> plan;
  for (auto& r : records) {
    std::set<std::string> committed_here;
    for (const auto& node : r.changes.tree.nodes)
      if (submodule_entry_records_new_commit(node) && committed.contains(vcs::join_with_slash(r.repo_id, node.path)))
        committed_here.insert(node.path);
    auto resolution = resolve_selection_paths(r.changes, r.selection, committed_here,
                                              take_versions ? SelectionMode::TakeVersions : SelectionMode::Plain);
    if (take_versions) {
      // A submodule committed earlier in this run has no new commit recorded
      // yet when the plan is made; its parent takes the commit all the same.
      for (const auto& node : r.changes.tree.nodes)
        if (node.kind == git::TreeNodeKind::Submodule && node.status != git_service::NodeStatus::Conflicted &&
            committed.contains(vcs::join_with_slash(r.repo_id, node.path)) &&
            std::find(resolution.paths.begin(), resolution.paths.end(), node.path) == resolution.paths.end())
          resolution.paths.push_back(node.path);
    }
    // A repository with nothing to commit stays out of committed as well, so its parent does not
    // take it as changed.
    if (resolution.paths.empty()) continue;
    committed.insert(r.repo_id);
    plan.push_back({r.repo_id, r.service, std::move(resolution.paths)});
  }
  return plan;
}

bool read_app_setting_flag(const std::filesystem::path& data_dir) {
  // An absent setting counts as on.
  return settings::load_application_settings(data_dir / "application.ini").link_submodules.value_or(true);
}

StateEventDeferral begin_state_event_deferral(const git_service::AppEventSink& app, const std::string& project_id) {
  return StateEventDeferral(app, project_id);
}

}  // namespace tw2::projects
