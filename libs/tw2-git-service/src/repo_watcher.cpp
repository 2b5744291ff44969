#include "tw2/git_service/repo_watcher.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "tw2/git/git_dir.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {

namespace {

namespace fs = std::filesystem;

// What every batch handler of one repository shares: the service and the gate
// that keeps the reloads of consecutive batches from overlapping.
struct GitWatchTarget {
  std::shared_ptr<GitRepoService> service;
  std::mutex reload_gate;
};

// A free coroutine: a lambda coroutine's captures would not outlive its first suspension.
asio::awaitable<void> reload_for_watch_batch(std::shared_ptr<GitWatchTarget> target, fs::path git_dir,
                                             vcs::WatchBatch batch) {
  const std::vector<SliceKind> kinds = slices_for_watch_batch(batch, git_dir);
  std::lock_guard gate(target->reload_gate);
  if (auto reloaded = reload_state_after_head_change(*target->service, kinds); !reloaded)
    logging::log(logging::Level::Warn, "app", "could not reload the repository after a change on disk",
                 {{"root", target->service->root().string()}, {"error", reloaded.error().display()}});
  co_return;
}

bool is_below(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

fs::path canonical_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

}  // namespace

vcs::WatchConfig git_watch_config() {
  vcs::WatchConfig config;
  config.root = ".git";
  config.state_files = {"HEAD",       "index",           "packed-refs", "MERGE_HEAD",
                        "ORIG_HEAD",  "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD"};
  config.state_prefixes = {"refs/", "rebase-merge/", "rebase-apply/"};
  return config;
}

std::vector<SliceKind> slices_for_watch_batch(const vcs::WatchBatch& batch, const fs::path& git_dir) {
  bool refs_moved = batch.changed.overflowed || batch.structural.overflowed;
  for (const auto& path : batch.changed.paths) {
    if (refs_moved) break;
    // The index alone changes only what is staged.
    if (is_below(path, git_dir) && path.filename() != "index") refs_moved = true;
  }
  if (!refs_moved) return {SliceKind::Changes};
  return {SliceKind::History, SliceKind::Changes, SliceKind::Branches, SliceKind::PullState};
}

std::expected<GitRepositoryWatcher, file_events::WatchError> start_git_repository_watcher(
    std::shared_ptr<GitRepoService> service, std::shared_ptr<const vcs::WatchSuppressionCounter> suppression,
    const asio::any_io_executor& executor) {
  auto target = std::make_shared<GitWatchTarget>();
  const fs::path root = service->root();
  target->service = std::move(service);
  GitRepositoryWatcher out;
  // `changed_dir` is the folder whose refs and markers count as history moving.
  auto watch = [&](const fs::path& folder, vcs::WatchConfig config,
                   const fs::path& changed_dir) -> std::expected<void, file_events::WatchError> {
    vcs::WatchHandler handler = [target, changed_dir](vcs::WatchBatch batch) {
      return reload_for_watch_batch(target, changed_dir, std::move(batch));
    };
    auto watcher = vcs::start_project_watcher(folder, std::move(config), std::move(handler), suppression, executor);
    if (!watcher) return std::unexpected(watcher.error());
    out.watchers.push_back(std::move(*watcher));
    return {};
  };
  const fs::path dot_git = canonical_or_as_is(root / ".git");
  if (auto started = watch(root, git_watch_config(), dot_git); !started) return std::unexpected(started.error());

  // A submodule or a linked worktree keeps HEAD and its index in a git folder
  // elsewhere, and a linked worktree its refs in the common one; the watch of
  // the working tree never sees them change. Such a folder is watched with
  // itself as the state folder: below the working tree its name (the
  // submodule's, the worktree's) would hide working-copy paths of that name.
  const fs::path git_dir = canonical_or_as_is(git::resolve_git_dir(root));
  const fs::path common_dir = canonical_or_as_is(git::resolve_common_git_dir(git_dir));
  if (git_dir != dot_git) {
    vcs::WatchConfig config = git_watch_config();
    config.root = git_dir;
    if (auto started = watch(git_dir, std::move(config), git_dir); !started) return std::unexpected(started.error());
  }
  if (common_dir != git_dir) {
    vcs::WatchConfig config;
    config.root = common_dir;
    config.state_files = {"packed-refs"};
    config.state_prefixes = {"refs/"};
    if (auto started = watch(common_dir, std::move(config), common_dir); !started)
      return std::unexpected(started.error());
  }
  return out;
}

}  // namespace tw2::git_service
