#pragma once
// A file watcher on each open Vossel project: files that other programs
// create, change or remove in the working copy are noticed in debounced
// batches, and each batch runs the service's watcher refresh (the changes,
// and what else the batch touched), whose slices the pages are told of.
// Without it the changes view would show only what the last commit or the
// first load saw.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

#include "tw2/commands/command_context.hpp"
#include "tw2/vcs/project_watcher.hpp"

namespace tw2::desktop {

class VosselProjectWatches {
 public:
  // Runs one refresh of the project for the batch (blocking is fine: it is
  // started as a task of its own, never on the watcher's executor).
  using Refresh = std::function<void(const std::string& project_id, const vcs::WatchBatch& batch)>;
  using Spawn = std::function<void(std::function<void()>)>;

  VosselProjectWatches(asio::any_io_executor executor, Spawn spawn, Refresh refresh);

  // Starts watching an opened Vossel project, once per project id, folder
  // and service (a project relinked or recloned is watched in its new folder,
  // quieted by its new service's own writes); a watcher that cannot start is
  // logged and the project works without it.
  void watch(const commands::OpenProject& project);
  void forget(const std::string& project_id);

 private:
  asio::any_io_executor executor_;
  Spawn spawn_;
  Refresh refresh_;
  std::mutex mutex_;  // guards watchers_
  struct Watch {
    std::filesystem::path root;
    std::shared_ptr<const vcs::WatchSuppressionCounter> suppression;
    vcs::ProjectWatcher watcher;
  };
  std::map<std::string, Watch> watchers_;
};

// The state folder and files a Vossel working copy shows its own moves in.
vcs::WatchConfig vossel_watch_config(const std::filesystem::path& project_folder);

}  // namespace tw2::desktop
