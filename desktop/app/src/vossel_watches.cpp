#include "vossel_watches.hpp"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "tw2/commands/vossel_backend.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {

namespace {

// A free coroutine: the handler's captures would not outlive a lambda coroutine.
asio::awaitable<void> start_refresh(VosselProjectWatches::Spawn spawn, VosselProjectWatches::Refresh refresh,
                                    std::string id, vcs::WatchBatch batch) {
  spawn([refresh = std::move(refresh), id = std::move(id), batch = std::move(batch)] { refresh(id, batch); });
  co_return;
}

asio::awaitable<void> skip_refresh() { co_return; }

bool is_state_folder_only(const vcs::WatchPathSet& paths, const std::filesystem::path& state_folder) {
  for (const auto& path : paths.paths) {
    auto [f, p] = std::mismatch(state_folder.begin(), state_folder.end(), path.begin(), path.end());
    if (f != state_folder.end()) return false;
  }
  return true;
}

}  // namespace

vcs::WatchConfig vossel_watch_config(const std::filesystem::path& project_folder) {
  vcs::WatchConfig config;
  // The engine's own choice of folder when both exist.
  const auto folder = tw2::vossel::repository_state_folder(project_folder);
  config.root = folder ? folder->filename() : std::filesystem::path(".vossel");
  config.state_files = {"current", "staged", "view"};
  return config;
}

VosselProjectWatches::VosselProjectWatches(asio::any_io_executor executor, Spawn spawn, Refresh refresh)
    : executor_(std::move(executor)), spawn_(std::move(spawn)), refresh_(std::move(refresh)) {}

void VosselProjectWatches::watch(const commands::OpenProject& project) {
  if (project.kind != commands::ProjectKind::Vossel) return;
  // The service's own writes of the working copy are not news to it.
  auto suppression = project.vossel ? project.vossel->watch_suppression() : nullptr;
  std::lock_guard lock(mutex_);
  if (auto found = watchers_.find(project.id); found != watchers_.end()) {
    // A project opened again gets a new service: the old one's count would
    // no longer quiet its writes.
    if (found->second.root == project.root && found->second.suppression == suppression) return;
    watchers_.erase(found);
  }
  auto spawn = spawn_;
  auto refresh = refresh_;
  std::string id = project.id;
  auto config = vossel_watch_config(project.root);
  std::error_code ec;
  auto state_folder = std::filesystem::weakly_canonical(project.root / config.root, ec);
  if (ec) state_folder = project.root / config.root;
  vcs::WatchHandler handler = [spawn, refresh, id, state_folder](vcs::WatchBatch batch) {
    // The state folder moves with the program's own operations, which
    // refresh the changes themselves: only working-copy files count.
    const bool own = !batch.changed.overflowed && is_state_folder_only(batch.changed, state_folder);
    if (own) return skip_refresh();
    return start_refresh(spawn, refresh, id, std::move(batch));
  };
  auto started = vcs::start_project_watcher(project.root, std::move(config), std::move(handler), suppression, executor_);
  if (!started) {
    logging::log(logging::Level::Warn, "app",
                 "the project's file watcher did not start; changes made outside the program show after the next commit",
                 {{"project", project.id}, {"error", started.error().message()}});
    return;
  }
  watchers_.emplace(project.id, Watch{project.root, std::move(suppression), std::move(*started)});
}

void VosselProjectWatches::forget(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(project_id);
}

}  // namespace tw2::desktop
