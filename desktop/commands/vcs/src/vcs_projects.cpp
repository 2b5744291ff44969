#include "tw2/commands/vcs/vcs_projects.hpp"

#include <system_error>

#include "tw2/logging/event.hpp"
#include "tw2/projects/nested_refresh.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::vcs {

using operations::CommandError;
using operations::RepoHandle;

VcsProjects::VcsProjects(std::shared_ptr<OpenProjectRegistry> registry, git_service::AppEventSink app)
    : registry_(std::move(registry)), app_(std::move(app)) {}

std::expected<std::shared_ptr<const OpenProject>, std::string> VcsProjects::open_project(
    const std::string& project_id) const {
  auto project = registry_ ? registry_->get(project_id) : nullptr;
  if (!project) return std::unexpected(not_open_text(project_id));
  return project;
}

std::shared_ptr<VcsProjects::Entry> VcsProjects::entry_for(const std::shared_ptr<const OpenProject>& project) {
  std::lock_guard lock(mutex_);
  // Services of projects that were closed go with their registration.
  std::erase_if(entries_, [&](const auto& e) { return e.first != project->id && e.second->project.expired(); });
  auto& slot = entries_[project->id];
  // A project closed and opened again is a new registration: its services
  // start afresh, as the old ones may follow another folder.
  if (slot && slot->project.lock() == project) return slot;
  slot = std::make_shared<Entry>();
  slot->project = project;
  auto handles = project->git_handles.runner ? project->git_handles
                                             : git::GitRunnerHandles::create(
                                                   std::make_shared<const git::GitRunnerConfig>(project->git));
  slot->root = std::make_shared<git_service::GitRepoService>(project->root, handles);
  slot->root->set_prompt_broker(project->prompts);
  slot->root->state().set_listener(git_service::make_git_state_listener(app_, project->id, ""));
  slot->nested = project->nested_repos ? project->nested_repos : std::make_shared<projects::NestedRepoRegistry>();
  return slot;
}

void VcsProjects::rebuild_nested(const std::shared_ptr<const OpenProject>& project, Entry& entry) {
  auto app = app_;
  auto project_id = project->id;
  auto prompts = project->prompts;
  auto root = entry.root;
  auto nested = entry.nested;
  // Each repository taken out or added: its repository information changed,
  // and its parent's view of the folder may have.
  auto changed = [app, project_id, root, nested](const std::string& id) {
    git_service::publish_vcs_state_slice(app, git_service::SliceKind::RepoInfo, project_id, id);
    projects::refresh_parent_of_nested_repo(*nested, *root, id, false, [&](const std::string& parent) {
      git_service::publish_vcs_state_slice(app, git_service::SliceKind::Tree, project_id, parent);
    });
  };
  entry.nested->rebuild(
      *root,
      [app, project_id, prompts, root](const std::string& id, const std::filesystem::path& workdir,
                                       std::shared_ptr<std::atomic<bool>>) {
        auto service = std::make_shared<git_service::GitRepoService>(workdir, root->provider());
        service->set_prompt_broker(prompts);
        service->state().set_listener(git_service::make_git_state_listener(app, project_id, id));
        return service;
      },
      changed);
  std::lock_guard lock(mutex_);
  entry.nested_built = true;
}

RepoHandle VcsProjects::handle_of(const OpenProject& project, std::string repo_id,
                                  std::shared_ptr<git_service::GitRepoService> service) const {
  RepoHandle h;
  h.kind = project.kind;
  h.git = std::move(service);
  h.repo_id = std::move(repo_id);
  h.project_id = project.id;
  h.project_name = project.name;
  h.prompts = project.prompts;
  return h;
}

std::expected<RepoHandle, CommandError> VcsProjects::resolve_project_repo(const std::string& project_id,
                                                                          const std::optional<std::string>& repo_id) {
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  const std::string id = repo_id.value_or("");
  if ((*project)->kind == ProjectKind::Vossel) {
    if (!id.empty()) return std::unexpected(CommandError(std::string("Vossel projects have no submodules.")));
    return handle_of(**project, "", nullptr);
  }
  auto entry = entry_for(*project);
  if (id.empty()) return handle_of(**project, "", entry->root);
  auto parsed = tw2::vcs::parse_repository_id(id);
  if (!parsed) return std::unexpected(CommandError(parsed.error()));
  bool built;
  {
    std::lock_guard lock(mutex_);
    built = entry->nested_built;
  }
  if (!built || !entry->nested->get(*parsed)) rebuild_nested(*project, *entry);
  auto present = entry->nested->resolve_present((*project)->root, *parsed);
  if (!present) return std::unexpected(CommandError(present.error()));
  return handle_of(**project, *parsed, (*present)->service);
}

std::expected<std::pair<RepoHandle, std::string>, CommandError> VcsProjects::resolve_repo_for_path(
    const std::string& project_id, const std::string& path) {
  if (auto valid = projects::validate_project_relative_path(path); !valid)
    return std::unexpected(CommandError(valid.error()));
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  if ((*project)->kind == ProjectKind::Vossel) return std::pair{handle_of(**project, "", nullptr), path};
  auto entry = entry_for(*project);
  bool built;
  {
    std::lock_guard lock(mutex_);
    built = entry->nested_built;
  }
  std::error_code ec;
  if (!built && std::filesystem::exists((*project)->root / ".gitmodules", ec)) rebuild_nested(*project, *entry);
  auto held = entry->nested->find_repo_holding_path(path);
  if (!held) return std::unexpected(CommandError(held.error()));
  auto handle = resolve_project_repo(project_id, held->first);
  if (!handle) return std::unexpected(handle.error());
  return std::pair{std::move(*handle), held->second};
}

std::expected<std::vector<RepoHandle>, CommandError> VcsProjects::all_repos(const std::string& project_id) {
  auto root = resolve_project_repo(project_id, std::nullopt);
  if (!root) return std::unexpected(root.error());
  std::vector<RepoHandle> out{*root};
  if (root->is_vossel()) return out;
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  auto entry = entry_for(*project);
  rebuild_nested(*project, *entry);
  for (const auto& repo : entry->nested->all())
    if (!repo->absent.load(std::memory_order_acquire)) out.push_back(handle_of(**project, repo->id, repo->service));
  return out;
}

std::vector<std::string> VcsProjects::nested_repo_ids(const std::string& project_id) {
  auto project = open_project(project_id);
  if (!project || (*project)->kind == ProjectKind::Vossel) return {};
  auto entry = entry_for(*project);
  bool built;
  {
    std::lock_guard lock(mutex_);
    built = entry->nested_built;
  }
  std::error_code ec;
  if (!built && std::filesystem::exists((*project)->root / ".gitmodules", ec)) rebuild_nested(*project, *entry);
  std::vector<std::string> ids;
  for (const auto& repo : entry->nested->all())
    if (!repo->absent.load(std::memory_order_acquire)) ids.push_back(repo->id);
  return ids;
}

void VcsProjects::reconcile_submodules_after_write(const RepoHandle& handle) {
  if (handle.is_vossel() || !handle.git) return;
  auto project = open_project(handle.project_id);
  if (!project) return;
  auto entry = entry_for(*project);
  bool built;
  {
    std::lock_guard lock(mutex_);
    built = entry->nested_built;
  }
  // Once built, the registry follows even the removal of the last submodule.
  std::error_code ec;
  if (!built && !std::filesystem::exists((*project)->root / ".gitmodules", ec)) return;
  try {
    rebuild_nested(*project, *entry);
  } catch (const std::exception& e) {
    logging::log(logging::Level::Warn, "tw2_desktop::repos", "could not update the project's submodule repositories",
                 {{"project", handle.project_id}, {"error", std::string(e.what())}});
  }
}

void VcsProjects::refresh_scope_repos(const RepoHandle& handle, const std::vector<std::string>&) {
  reconcile_submodules_after_write(handle);
}

}  // namespace tw2::commands::vcs
