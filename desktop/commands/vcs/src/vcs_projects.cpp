/*
 * Keeps one entry of live services per open project: a git service for the root, a registry of
 * nested repositories and a task runner. A command's project id is resolved to its current
 * registration, entry_for finds or makes the entry for that registration, and the resolve methods
 * wrap the chosen service in a RepoHandle. The nested registry is filled on demand by
 * rebuild_nested, while state listeners queue reconciliations on the entry's runner. mutex_ guards
 * the map of entries, not the work done on an entry. Listeners and queued tasks hold entries
 * weakly, so a closed project can go away.
 */
#include "tw2/commands/vcs/vcs_projects.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "tw2/git_service/snapshot.hpp"
#include "tw2/git_service/tree_stats.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::vcs {

using operations::CommandError;
using operations::RepoHandle;

// wiring_ is built from the members registry_ and app_, not from the parameters, which have been
// moved from by then. Both members must therefore stay declared before wiring_.
VcsProjects::VcsProjects(std::shared_ptr<OpenProjectRegistry> registry, git_service::AppEventSink app,
                         projects::ProjectTasks::Executor spawn)
    : registry_(std::move(registry)), app_(std::move(app)), spawn_(std::move(spawn)), wiring_{registry_, app_, {}, {}} {}

// Set this before the first project is used. A root's replays are started once, when its entry is
// made, and the root's listener keeps a copy of wiring_ from that moment, so a later value does
// not reach it. The same holds for the commit hook factory below.
void VcsProjects::set_pending_promotions(PendingPromotions pending) {
  wiring_.pending_promotions = std::move(pending);
}

void VcsProjects::set_commit_hook_factory(CommitHookFactory factory) { wiring_.commit_hooks = std::move(factory); }

namespace {

void warn_submodule_repos_not_updated(const std::string& project_id, std::string error) {
  logging::log(logging::Level::Warn, "tw2_desktop::repos", "could not update the project's submodule repositories",
               {{"project", project_id}, {"error", std::move(error)}});
}

// Both the factory and the hook it returns may be empty, and the service then simply gets no hook.
// An empty repo_id stands for the root repository.
void add_commit_hook(const VcsProjects::CommitHookFactory& factory, const std::string& project_id,
                     const std::string& repo_id, git_service::GitRepoService& service) {
  if (!factory) return;
  if (auto hook = factory(project_id, repo_id, service.provider())) service.add_hook(std::move(hook));
}

// Promotions of commits the previous run did not finish are redone once the
// repository has a service; each runs apart, so one slow or broken record
// holds up neither the others nor the opening.
void spawn_pending_replays(const VcsProjects::PendingPromotions& pending, projects::ProjectTasks& tasks,
                           const std::string& project_id, const std::filesystem::path& workdir,
                           const git::GitRunnerHandles& handles, const std::string& repo_id) {
  if (!pending) return;
  auto replays = pending(project_id, repo_id, workdir, handles);
  // A failed read is only logged: the repository still opens, just without its replays.
  if (!replays) {
    logging::log(logging::Level::Warn, "tw2_desktop::repos", "pending thumbnail promotions not read",
                 {{"repo", repo_id}, {"error", replays.error()}});
    return;
  }
  for (auto& replay : *replays) tasks.spawn(std::move(replay));
}

}  // namespace

// Every runner is told to stop before the first join, so they wind down side by side instead of
// one after another. The runners are copied out under the lock and joined without it, because a
// task waiting for mutex_ could not finish while this thread held it.
VcsProjects::~VcsProjects() {
  std::vector<std::shared_ptr<projects::ProjectTasks>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) tasks.push_back(entry->tasks);
  }
  for (const auto& t : tasks) t->stop();
  for (const auto& t : tasks) t->join();
}

// A missing registry is answered like a project that is not open. The returned pointer keeps the
// registration alive for the caller even if the project is closed meanwhile, so it proves only
// that the project was open at the time of the call.
std::expected<std::shared_ptr<const OpenProject>, std::string> VcsProjects::open_project(
    const std::string& project_id) const {
  auto project = registry_ ? registry_->get(project_id) : nullptr;
  if (!project) return std::unexpected(not_open_text(project_id));
  return project;
}

// Returns the entry that belongs to exactly this registration, making it if needed. The match is
// by pointer, not by id: if "p1" is closed and opened again, the slot under "p1" still holds the
// old registration, which differs from the new one, so the slot is replaced and the old runner
// stopped. Each call also sweeps out entries of other projects whose registration has expired.
std::shared_ptr<VcsProjects::Entry> VcsProjects::entry_for(const std::shared_ptr<const OpenProject>& project) {
  std::vector<std::shared_ptr<Entry>> gone;  // stopped after the lock is released
  std::shared_ptr<Entry> out;
  {
    std::lock_guard lock(mutex_);
    // Services of projects that were closed go with their registration.
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The project's own id is left to the slot check below. Entries are moved out before the
      // erase so that their services are not destroyed while the lock is held.
      if (it->first != project->id && it->second->project.expired()) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // The lookup inserts an empty slot for an id not seen before, which is why the slot itself is
    // tested before its project.
    auto& slot = entries_[project->id];
    // A project closed and opened again is a new registration: its services
    // start afresh, as the old ones may follow another folder.
    if (slot && slot->project.lock() == project) {
      out = slot;
    } else {
      if (slot) gone.push_back(std::move(slot));
      slot = std::make_shared<Entry>();
      slot->project = project;
      slot->tasks = projects::ProjectTasks::create(spawn_);
      // A project that brings no runner gets one built from its own git configuration. Nested
      // services later reuse this root's provider.
      auto handles = project->git_handles.runner ? project->git_handles
                                                 : git::GitRunnerHandles::create(
                                                       std::make_shared<const git::GitRunnerConfig>(project->git));
      slot->root = std::make_shared<git_service::GitRepoService>(project->root, handles);
      slot->root->set_prompt_broker(project->prompts);
      // The hook factory and the reader of pending promotions are called while mutex_ is held, so
      // neither may wait for another thread that needs an entry.
      add_commit_hook(wiring_.commit_hooks, project->id, "", *slot->root);
      spawn_pending_replays(wiring_.pending_promotions, *slot->tasks, project->id, project->root,
                            slot->root->provider(), "");
      // A registry supplied by the project is shared with it; otherwise the entry starts an empty
      // one of its own.
      slot->nested = project->nested_repos ? project->nested_repos : std::make_shared<projects::NestedRepoRegistry>();
      // A change of the root that may move submodules rebuilds the registry
      // and refreshes what lies below.
      std::weak_ptr<Entry> weak = slot;
      // A new tree gets its files' sizes and times in the background, as a
      // nested repository's does.
      slot->root->state().set_listener(git_service::make_git_state_listener(
          app_, project->id, "",
          [wiring = wiring_, weak, root = project->root,
           project_id = project->id](std::span<const git_service::SliceKind> slices) {
            // The two reactions are independent: any set of slices may call for a reconciliation,
            // but the file stats job follows only a change that includes Tree. For a change of
            // Changes alone, the search reaches the end and the listener returns without touching
            // the entry.
            if (auto r = projects::decide_reconciliation("", root, slices)) start_reconciliation(wiring, weak, std::move(*r));
            if (std::find(slices.begin(), slices.end(), git_service::SliceKind::Tree) == slices.end()) return;
            auto entry = weak.lock();
            if (!entry) return;
            // The job may wait in the queue for some time, so it refers to the service and the
            // runner weakly. If the project is gone when its turn comes, it does nothing.
            std::weak_ptr<git_service::GitRepoService> service = entry->root;
            std::weak_ptr<projects::ProjectTasks> tasks = entry->tasks;
            projects::schedule_tree_job(
                entry->tree_job_pending, git_service::try_peek_state_slot(*entry->root),
                [tasks](std::function<void()> job) {
                  if (auto t = tasks.lock()) t->spawn(std::move(job));
                },
                [service, app = wiring.app, project_id] {
                  if (auto s = service.lock())
                    git_service::refresh_tree_file_stats(*s, git_service::StatePublicationTarget{app, project_id, ""});
                });
          }));
      out = slot;
    }
  }
  // The old runners are stopped but not joined, so the caller does not wait here for work of a
  // closed project. The entries are released only when gone goes out of scope, after the stop.
  for (const auto& entry : gone) entry->tasks->stop();
  return out;
}

// Makes the service of one nested repository on the root's provider and connects it to the entry.
// The entry's registry holds this service, so the hook's callbacks must refer to the entry and its
// runner weakly; a strong reference would close a cycle and keep a closed project's services
// alive. The callbacks carry copies of the app sink and the ids, as they are called long after
// this function has returned.
std::shared_ptr<git_service::GitRepoService> VcsProjects::open_nested_service(
    const Wiring& wiring, const std::shared_ptr<const OpenProject>& project, const std::shared_ptr<Entry>& entry,
    const std::string& id, const std::filesystem::path& workdir, std::shared_ptr<std::atomic<bool>> tree_job_pending) {
  auto service = std::make_shared<git_service::GitRepoService>(workdir, entry->root->provider());
  service->set_prompt_broker(project->prompts);
  add_commit_hook(wiring.commit_hooks, project->id, id, *service);
  spawn_pending_replays(wiring.pending_promotions, *entry->tasks, project->id, workdir, entry->root->provider(), id);
  const auto app = wiring.app;
  const auto project_id = project->id;
  std::weak_ptr<Entry> weak_entry = entry;
  std::weak_ptr<projects::ProjectTasks> weak_tasks = entry->tasks;
  projects::NestedStateHook hook;
  hook.repo_id = id;
  hook.workdir = workdir;
  // The flag is handed in by the registry that asked for the service, so both sides see the same
  // pending state.
  hook.tree_job_pending = std::move(tree_job_pending);
  hook.publish = [app, project_id, id](git_service::SliceKind slice) {
    git_service::publish_vcs_state_slice(app, slice, project_id, id);
  };
  hook.reconcile = [wiring, weak_entry](projects::Reconciliation r) {
    start_reconciliation(wiring, weak_entry, std::move(r));
  };
  hook.spawn = [weak_tasks](std::function<void()> job) {
    if (auto tasks = weak_tasks.lock()) tasks->spawn(std::move(job));
  };
  hook.tree_job = [app, project_id, id](git_service::GitRepoService& s) {
    git_service::refresh_tree_file_stats(s, git_service::StatePublicationTarget{app, project_id, id});
  };
  hook.tree_ready = [](const git_service::GitRepoService& s) { return git_service::try_peek_state_slot(s); };
  projects::install_nested_state_hook(service, std::move(hook));
  return service;
}

// Brings the nested registry in line with the root's current submodules. The registry calls back
// into open_nested_service when it needs a service for a repository, and into changed for those
// taken out or added. It needs no VcsProjects object, only the wiring, so background tasks can run
// it too.
std::expected<void, tw2::vcs::VcsError> VcsProjects::rebuild_nested(const Wiring& wiring,
                                                                    const std::shared_ptr<const OpenProject>& project,
                                                                    const std::shared_ptr<Entry>& entry) {
  auto app = wiring.app;
  auto project_id = project->id;
  auto root = entry->root;
  auto nested = entry->nested;
  // Each repository taken out or added: its repository information changed,
  // and its parent's view of the folder may have.
  auto changed = [app, project_id, root, nested](const std::string& id) {
    git_service::publish_vcs_state_slice(app, git_service::SliceKind::RepoInfo, project_id, id);
    projects::refresh_parent_of_nested_repo(*nested, *root, id, false, [&](const std::string& parent) {
      git_service::publish_vcs_state_slice(app, git_service::SliceKind::Tree, project_id, parent);
    });
  };
  // The callback that opens services borrows its captures by reference, so it may be used only
  // until rebuild returns.
  auto rebuilt = entry->nested->rebuild(
      *root,
      [&](const std::string& id, const std::filesystem::path& workdir, std::shared_ptr<std::atomic<bool>> pending) {
        return open_nested_service(wiring, project, entry, id, workdir, std::move(pending));
      },
      changed);
  // A failed listing left the registry as it was; the next use tries again.
  if (!rebuilt) return rebuilt;
  // Set only after a rebuild that succeeded. The resolving methods read it to decide whether a
  // first listing is still due, so setting it earlier would make them take a registry that was
  // never filled for a complete one.
  entry->nested_built.store(true);
  return {};
}

// For callers that can go on with the registry as it stands. Both a returned error and a thrown
// standard exception end as one warning, so neither a background task nor a command fails because
// of it.
void VcsProjects::rebuild_nested_logged(const Wiring& wiring, const std::shared_ptr<const OpenProject>& project,
                                        const std::shared_ptr<Entry>& entry) {
  auto warn = [&](std::string error) { warn_submodule_repos_not_updated(project->id, std::move(error)); };
  try {
    if (auto rebuilt = rebuild_nested(wiring, project, entry); !rebuilt) warn(rebuilt.error().display());
  } catch (const std::exception& e) {
    warn(e.what());
  }
}

// Called from listeners that hold no VcsProjects, so all it needs comes with the wiring and the
// weak entry. If the entry is already gone, the reconciliation is dropped.
void VcsProjects::start_reconciliation(const Wiring& wiring, const std::weak_ptr<Entry>& entry,
                                       projects::Reconciliation reconciliation) {
  std::shared_ptr<projects::ProjectTasks> tasks;
  if (auto held = entry.lock()) tasks = held->tasks;
  if (!tasks) return;
  // The task holds the entry only while it runs.
  tasks->spawn([wiring, entry, r = std::move(reconciliation)]() mutable {
    run_reconciliation_task(wiring, entry, std::move(r));
  });
}

void VcsProjects::run_reconciliation_task(const Wiring& wiring, const std::weak_ptr<Entry>& weak_entry,
                                          projects::Reconciliation reconciliation) {
  auto entry = weak_entry.lock();
  if (!entry) return;
  // Being able to lock the project does not prove that it is open, since a RepoHandle may still
  // hold a closed registration. So the registry is asked whether the id still leads to this very
  // object; a reopened project with the same id fails that test.
  auto project = entry->project.lock();
  auto registry = wiring.registry.lock();
  if (!project || !registry || registry->get(project->id) != project) {
    // The project was closed: none of its background work is wanted any more.
    entry->tasks->stop();
    return;
  }
  const auto& app = wiring.app;
  // The rebuild is passed as a callback, so the registry is listed again only if the
  // reconciliation calls for it. A parent whose view of a folder changed is announced with a Tree
  // event.
  projects::run_reconciliation(
      *entry->nested, *entry->root, std::move(reconciliation), [&] { rebuild_nested_logged(wiring, project, entry); },
      [&](const std::string& parent) {
        git_service::publish_vcs_state_slice(app, git_service::SliceKind::Tree, project->id, parent);
      });
}

// The wait happens outside mutex_, so other commands can still reach their entries meanwhile. A
// project without an entry has no runner and returns at once.
void VcsProjects::wait_for_background_tasks(const std::string& project_id) {
  std::shared_ptr<projects::ProjectTasks> tasks;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(project_id); it != entries_.end()) tasks = it->second->tasks;
  }
  if (tasks) tasks->wait_idle();
}

std::expected<std::string, std::string> VcsProjects::root_state_snapshot(const std::string& project_id) {
  auto project = open_project(project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  // A service not made yet holds no slice: its snapshot is the empty state's.
  return git_service::serialize_git_state_snapshot(entry_for(*project)->root->state());
}

// A pure query: it looks in the map directly instead of through entry_for, so asking does not
// create services. A project that is closed or has no entry yet answers false.
bool VcsProjects::root_snapshot_loaded(const std::string& project_id) {
  auto project = registry_ ? registry_->get(project_id) : nullptr;
  if (!project) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(project_id);
  // The services of an earlier registration under the id are not this one's.
  return it != entries_.end() && it->second->project.lock() == project &&
         it->second->snapshot_loaded.load(std::memory_order_acquire);
}

// Both callbacks are stored in the project itself, so they capture the id and a weak reference. A
// strong one would let a project keep the whole VcsProjects alive. Once that object is gone, the
// first callback reports an error and the second answers false.
void attach_git_snapshot_hooks(std::weak_ptr<VcsProjects> repos, OpenProject& project) {
  const std::weak_ptr<VcsProjects> weak = std::move(repos);
  project.git_snapshot = [weak, id = project.id]() -> std::expected<std::string, std::string> {
    auto held = weak.lock();
    if (!held) return std::unexpected(std::string("serialization error: the project's state is not loaded"));
    return held->root_state_snapshot(id);
  };
  project.git_snapshot_loaded = [weak, id = project.id] {
    auto held = weak.lock();
    return held && held->root_snapshot_loaded(id);
  };
}

// An empty repo_id means the root, and a null service means a Vossel project, so callers must
// check git before using it. The handle also holds the registration, which lets its root folder be
// read even after the project was closed.
RepoHandle VcsProjects::handle_of(const std::shared_ptr<const OpenProject>& project, std::string repo_id,
                                  std::shared_ptr<git_service::GitRepoService> service) const {
  RepoHandle h;
  h.kind = project->kind;
  h.git = std::move(service);
  h.repo_id = std::move(repo_id);
  h.project_id = project->id;
  h.project_name = project->name;
  h.prompts = project->prompts;
  h.project = project;
  return h;
}

std::expected<RepoHandle, CommandError> VcsProjects::resolve_project_repo(const std::string& project_id,
                                                                          const std::optional<std::string>& repo_id) {
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  return resolve_repo_in_project(*project, repo_id);
}

// Works on the registration it is given instead of looking the id up again, so several calls in
// one command all speak of the same opening of the project. The root is returned without listing
// any submodules.
std::expected<RepoHandle, CommandError> VcsProjects::resolve_repo_in_project(
    const std::shared_ptr<const OpenProject>& project, const std::optional<std::string>& repo_id) {
  // A missing id and an empty one both mean the root repository.
  const std::string id = repo_id.value_or("");
  // The id is read first: a malformed one is named as such in either kind.
  std::optional<std::string> parsed;
  if (!id.empty()) {
    auto read = tw2::vcs::parse_repository_id(id);
    if (!read) return std::unexpected(CommandError(read.error()));
    parsed = std::move(*read);
  }
  if (project->kind == ProjectKind::Vossel) {
    if (parsed) return std::unexpected(CommandError(std::string("Vossel projects have no submodules.")));
    return handle_of(project, "", nullptr);
  }
  auto entry = entry_for(project);
  if (!parsed) return handle_of(project, "", entry->root);
  // A registry that was built but does not know the id is rebuilt too, as the submodule may have
  // been added since. For "libs/a" the first lookup fails, the rebuild may register it, and
  // resolve_present below then decides. Here a failed rebuild is returned to the caller instead of
  // only logged.
  if (!entry->nested_built.load() || !entry->nested->get(*parsed))
    if (auto rebuilt = rebuild_nested(wiring_, project, entry); !rebuilt)
      return std::unexpected(CommandError(std::move(rebuilt.error())));
  auto present = entry->nested->resolve_present(project->root, *parsed);
  if (!present) return std::unexpected(CommandError(present.error()));
  return handle_of(project, *parsed, (*present)->service);
}

// Finds which repository holds a project path and returns its handle with the path to use there.
// The path is validated before it is matched against any repository.
std::expected<std::pair<RepoHandle, std::string>, CommandError> VcsProjects::resolve_repo_for_path(
    const std::string& project_id, const std::string& path) {
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  if (auto valid = projects::validate_project_relative_path(path); !valid)
    return std::unexpected(CommandError(valid.error()));
  if ((*project)->kind == ProjectKind::Vossel) return std::pair{handle_of(*project, "", nullptr), path};
  auto entry = entry_for(*project);
  std::error_code ec;
  // Looking for .gitmodules spares projects without submodules a listing on every call. With the
  // error code overload, a folder that cannot be read counts as having none instead of throwing.
  if (!entry->nested_built.load() && std::filesystem::exists((*project)->root / ".gitmodules", ec))
    rebuild_nested_logged(wiring_, *project, entry);
  auto held = entry->nested->find_repo_holding_path(path);
  if (!held) return std::unexpected(CommandError(held.error()));
  // The registration whose repositories split the path, not whichever one
  // the id names by now: the project may have been closed or opened again.
  auto handle = resolve_repo_in_project(*project, held->first);
  if (!handle) return std::unexpected(handle.error());
  return std::pair{std::move(*handle), held->second};
}

// Returns the root first, then the nested repositories that are present. Unlike nested_repo_ids it
// rebuilds on every call, even when the registry was built before.
std::expected<std::vector<RepoHandle>, CommandError> VcsProjects::all_repos(const std::string& project_id) {
  auto project = open_project(project_id);
  if (!project) return std::unexpected(CommandError(project.error()));
  // One registration for the root and the nested repositories alike.
  auto root = resolve_repo_in_project(*project, std::nullopt);
  if (!root) return std::unexpected(root.error());
  std::vector<RepoHandle> out{*root};
  if (root->is_vossel()) return out;
  auto entry = entry_for(*project);
  // A failed rebuild leaves the registry as it was; its repositories still count.
  rebuild_nested_logged(wiring_, *project, entry);
  for (const auto& repo : entry->nested->all())
    if (!repo->absent.load(std::memory_order_acquire)) out.push_back(handle_of(*project, repo->id, repo->service));
  return out;
}

// An empty result can mean a project that is not open, a Vossel project or simply no submodules;
// the caller cannot tell these apart.
std::vector<std::string> VcsProjects::nested_repo_ids(const std::string& project_id) {
  auto project = open_project(project_id);
  if (!project || (*project)->kind == ProjectKind::Vossel) return {};
  auto entry = entry_for(*project);
  std::error_code ec;
  if (!entry->nested_built.load() && std::filesystem::exists((*project)->root / ".gitmodules", ec))
    rebuild_nested_logged(wiring_, *project, entry);
  std::vector<std::string> ids;
  for (const auto& repo : entry->nested->all())
    if (!repo->absent.load(std::memory_order_acquire)) ids.push_back(repo->id);
  return ids;
}

// Reports the registry as it stands and does not rebuild it, so before the first rebuild the list
// may lack submodules that exist on disk. Absent repositories stay registered but are left out.
std::vector<std::shared_ptr<const projects::ProjectRepo>> VcsProjects::list_registered_repos(
    const std::string& project_id) {
  auto project = open_project(project_id);
  if (!project || (*project)->kind == ProjectKind::Vossel) return {};
  auto entry = entry_for(*project);
  std::vector<std::shared_ptr<const projects::ProjectRepo>> out;
  for (auto& repo : entry->nested->all())
    if (!repo->absent.load(std::memory_order_acquire)) out.push_back(std::move(repo));
  return out;
}

// Does its work only for git handles and reports failures as warnings, never to the caller. The
// project is looked up by id again, so if it was reopened during the write, the new registration's
// registry is the one rebuilt.
void VcsProjects::reconcile_submodules_after_write(const RepoHandle& handle) {
  if (handle.is_vossel() || !handle.git) return;
  // The write itself succeeded: a registry left behind is only worth a warning.
  auto warn = [](const std::string& error) {
    logging::log(logging::Level::Warn, "app", "submodule registry not reconciled after a write: " + error);
  };
  std::error_code ec;
  auto project = open_project(handle.project_id);
  if (!project) {
    // Closed meanwhile: whatever the write moved, the registry follows it no more.
    if (handle.project && std::filesystem::exists(handle.project->root / ".gitmodules", ec)) warn(project.error());
    return;
  }
  auto entry = entry_for(*project);
  // Once built, the registry follows even the removal of the last submodule.
  if (!entry->nested_built.load() && !std::filesystem::exists((*project)->root / ".gitmodules", ec)) return;
  try {
    if (auto rebuilt = rebuild_nested(wiring_, *project, entry); !rebuilt) warn(rebuilt.error().display());
  } catch (const std::exception& e) {
    warn(e.what());
  }
}

// Unlike the method above, this rebuilds without looking for .gitmodules first, and it always
// warns when the project is no longer open.
void VcsProjects::refresh_project_submodule_repos(const RepoHandle& handle) {
  if (handle.is_vossel() || !handle.git) return;
  auto project = open_project(handle.project_id);
  if (!project) {
    warn_submodule_repos_not_updated(handle.project_id, std::move(project.error()));
    return;
  }
  rebuild_nested_logged(wiring_, *project, entry_for(*project));
}

// Refreshes the nested repositories that a write to the given paths may have touched. The registry
// is reconciled first, so the paths are matched against the submodules as the write left them.
// Then each match and the repositories below it are refreshed, and last the registry is updated
// from the collected ids.
void VcsProjects::refresh_scope_repos(const RepoHandle& handle, const std::vector<std::string>& paths) {
  reconcile_submodules_after_write(handle);
  if (handle.is_vossel() || !handle.git || paths.empty()) return;
  auto project = open_project(handle.project_id);
  if (!project) return;
  auto entry = entry_for(*project);
  // The registered repositories at or below a path of the write's scope.
  std::vector<std::shared_ptr<projects::ProjectRepo>> in_scope;
  for (const auto& repo : entry->nested->all()) {
    if (repo->absent.load(std::memory_order_acquire)) continue;
    // Scopes are relative to the handle's repository, while registered ids are relative to the
    // project. With repo_id "libs/a", the path "sub/" is trimmed to "sub" and becomes
    // "libs/a/sub", which covers that repository and those below it.
    for (std::string scope : paths) {
      while (!scope.empty() && scope.back() == '/') scope.pop_back();
      // A path of slashes alone ends up empty and is skipped, so it does not widen the scope to
      // the whole repository.
      if (scope.empty()) continue;
      if (!handle.repo_id.empty()) scope = handle.repo_id + "/" + scope;
      if (repo->id == scope || tw2::vcs::path_after_prefix(scope, repo->id)) {
        in_scope.push_back(repo);
        // One matching path is enough; stopping here keeps a repository covered by two paths from
        // being listed twice.
        break;
      }
    }
  }
  if (in_scope.empty()) return;
  static constexpr git_service::SliceKind kEverySlice[] = {
      git_service::SliceKind::History,  git_service::SliceKind::Changes,   git_service::SliceKind::Branches,
      git_service::SliceKind::Tree,     git_service::SliceKind::RepoInfo,  git_service::SliceKind::PullState,
      git_service::SliceKind::Sparse};
  // moved may name a repository twice: when both "libs/a" and "libs/a/x" are in scope, the second
  // can also come back as one below the first. done holds only those refreshed directly in this
  // loop.
  std::vector<std::string> moved;
  std::set<std::string> done;  // refreshed here already
  for (const auto& repo : in_scope) {
    projects::refresh_repo_state(*repo->service, repo->id, kEverySlice);
    done.insert(repo->id);
    moved.push_back(repo->id);
    for (auto& below : projects::refresh_repos_below(*entry->nested, repo->id)) moved.push_back(std::move(below));
  }
  const auto app = app_;
  const auto project_id = handle.project_id;
  projects::update_repo_registry(*entry->nested, *entry->root, moved, done, [&](const std::string& parent) {
    git_service::publish_vcs_state_slice(app, git_service::SliceKind::Tree, project_id, parent);
  });
}

// The caller passes in fresh the ids it has already refreshed. No rebuild comes first, so this
// works on the registry as it stands. The call below must keep its namespace, because inside the
// class the bare name would find this method instead.
void VcsProjects::update_repo_registry(const RepoHandle& scope, std::set<std::string> fresh,
                                       const std::vector<std::string>& ids) {
  if (scope.is_vossel() || !scope.git || ids.empty()) return;
  auto project = open_project(scope.project_id);
  if (!project) return;
  auto entry = entry_for(*project);
  const auto app = app_;
  const auto project_id = scope.project_id;
  projects::update_repo_registry(*entry->nested, *entry->root, ids, fresh, [&](const std::string& parent) {
    git_service::publish_vcs_state_slice(app, git_service::SliceKind::Tree, project_id, parent);
  });
}

// Returns as soon as the task is queued. The task sits in the entry's own runner, so it holds the
// entry weakly, and it checks again that the project is open because that may have changed while
// it waited.
void VcsProjects::refresh_all_registered_repos_later(const RepoHandle& scope) {
  if (scope.is_vossel() || !scope.git) return;
  auto project = open_project(scope.project_id);
  if (!project) return;
  auto entry = entry_for(*project);
  std::weak_ptr<Entry> weak = entry;
  entry->tasks->spawn([wiring = wiring_, weak] {
    auto held = weak.lock();
    if (!held) return;
    auto open = held->project.lock();
    auto registry = wiring.registry.lock();
    if (!open || !registry || registry->get(open->id) != open) return;  // closed meanwhile
    // The rebuild comes before the ids are collected, so that submodules just added are among
    // them.
    rebuild_nested_logged(wiring, open, held);
    std::vector<std::string> ids;
    for (const auto& repo : held->nested->all()) ids.push_back(repo->id);
    // An empty set marks no repository as already refreshed. Absent ones are included in ids here,
    // unlike in the listings above.
    std::set<std::string> fresh;
    projects::update_repo_registry(*held->nested, *held->root, ids, fresh, [&](const std::string& parent) {
      git_service::publish_vcs_state_slice(wiring.app, git_service::SliceKind::Tree, open->id, parent);
    });
  });
}

}  // namespace tw2::commands::vcs
