#include "tw2/git_service/repo_watcher.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {

namespace {

namespace fs = std::filesystem;

// What every batch handler of one watcher shares: the service and the gate
// that keeps the reloads of consecutive batches from overlapping.
struct GitWatchTarget {
  std::shared_ptr<GitRepoService> service;
  fs::path git_dir;
  std::mutex reload_gate;
};

// A free coroutine: a lambda coroutine's captures would not outlive its first suspension.
asio::awaitable<void> reload_for_watch_batch(std::shared_ptr<GitWatchTarget> target, vcs::WatchBatch batch) {
  const std::vector<SliceKind> kinds = slices_for_watch_batch(batch, target->git_dir);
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

std::expected<vcs::ProjectWatcher, file_events::WatchError> start_git_repository_watcher(
    std::shared_ptr<GitRepoService> service, std::shared_ptr<const vcs::WatchSuppressionCounter> suppression,
    const asio::any_io_executor& executor) {
  auto target = std::make_shared<GitWatchTarget>();
  const fs::path root = service->root();
  std::error_code ec;
  target->git_dir = fs::weakly_canonical(root / ".git", ec);
  if (ec) target->git_dir = root / ".git";
  target->service = std::move(service);
  vcs::WatchHandler handler = [target](vcs::WatchBatch batch) {
    return reload_for_watch_batch(target, std::move(batch));
  };
  return vcs::start_project_watcher(root, git_watch_config(), std::move(handler), std::move(suppression), executor);
}

}  // namespace tw2::git_service
