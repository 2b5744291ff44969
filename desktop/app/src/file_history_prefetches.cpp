/*
 * Tracks at most one running prefetch per project, so that starting another cancels the one before
 * it. Callers report the end through finish, which forgets the entry without cancelling.
 */
#include "tw2/desktop/file_history_prefetches.hpp"

namespace tw2::desktop {

void FileHistoryPrefetches::start(const std::string& project, std::string path, tw2::vcs::CancellationToken cancel) {
  std::lock_guard lock(mutex_);
  // Copies, because path and cancel are still needed below when the project already has an entry.
  auto [it, inserted] = running_.try_emplace(project, Running{path, cancel});
  if (inserted) return;
  it->second.cancel.cancel();
  it->second = Running{std::move(path), std::move(cancel)};
}

bool FileHistoryPrefetches::cancel(const std::string& project, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(project);
  if (it == running_.end() || it->second.path != path) return false;
  it->second.cancel.cancel();
  running_.erase(it);
  return true;
}

void FileHistoryPrefetches::finish(const std::string& project, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(project);
  // The path must match: if b.txt replaced a.txt, the late finish of a.txt leaves the entry of
  // b.txt alone.
  if (it != running_.end() && it->second.path == path) running_.erase(it);
}

}  // namespace tw2::desktop
