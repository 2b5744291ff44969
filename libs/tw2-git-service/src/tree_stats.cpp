/*
 * Brings file sizes and modification times from the disk into the stored tree. The paths are
 * copied out of the tree state first, the disk is read after that access has ended, and the
 * results go back in one modification that also rebuilds the folder values. The tree slice is
 * published only if something changed. A flag owned by the caller makes overlapping refreshes drop
 * out instead of queuing, and the background refresh reaches this step only after its reload has
 * succeeded.
 */
#include "tw2/git_service/tree_stats.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

std::optional<FileStat> stat_one(const std::filesystem::path& absolute, const std::string& relative) {
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return std::nullopt;
  // A time before 1970 becomes 0, because the unsigned cast would turn it into a huge value.
  // Otherwise 12 s and 345678901 ns give 12345 ms.
  const std::uint64_t ms = st.st_mtim.tv_sec < 0 ? 0
                                                 : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return FileStat{relative, static_cast<std::uint64_t>(st.st_size), ms};
}

}  // namespace

// Files that cannot be read are left out, so the result can be shorter than the input. Order is
// kept, but callers must match by path, not by index.
std::vector<FileStat> stat_files_parallel(const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  // Sized up front with one slot per file, so the workers can write to different slots without a
  // lock.
  std::vector<std::optional<FileStat>> slots(files.size());
  // Short lists are not worth the threads.
  const std::size_t workers =
      files.size() > 256 ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
  // Up to 256 files stay on the calling thread. Above that, a hardware_concurrency of 0 is clamped
  // to 1 and one of 16 to 8.
  if (workers <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) slots[i] = stat_one(files[i].first, files[i].second);
  } else {
    // Joining threads: when one cannot be started, those already running
    // finish before the failure leaves, instead of ending the process. A
    // worker's own failure is handed over the same way; left in its thread
    // it would end the process.
    std::mutex failure_mutex;
    std::exception_ptr failure;
    {
      // This vector must go out of scope before failure is read below: its destructor joins the
      // threads, so that read needs no lock.
      std::vector<std::jthread> threads;
      for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
          try {
            // With 8 workers, worker 2 takes files 2, 10, 18 and so on, so no index is visited
            // twice.
            for (std::size_t i = w; i < files.size(); i += workers)
              slots[i] = stat_one(files[i].first, files[i].second);
          } catch (...) {
            std::lock_guard lock(failure_mutex);
            // The first failure wins; the other workers still finish their share.
            if (!failure) failure = std::current_exception();
          }
        });
    }
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<FileStat> out;
  out.reserve(files.size());
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

bool refresh_tree_file_stats(GitRepoService& service, const StatePublicationTarget& target) {
  const std::filesystem::path root = service.root();
  std::vector<std::pair<std::filesystem::path, std::string>> pairs;
  const bool loaded = service.state().tree.with_value([&](const ArenaTree& tree) {
    for (const TreeNode& node : tree.nodes)
      if (node.kind == git::TreeNodeKind::File)
        pairs.emplace_back(node.absolute_path ? std::filesystem::path(*node.absolute_path) : root / node.path, node.path);
  });
  if (!loaded) return false;
  std::vector<FileStat> stats;
  try {
    stats = stat_files_parallel(pairs);
  } catch (const std::exception&) {
    // Reading the disk failed as a whole (no thread could be started, no
    // memory): the tree keeps its values until the next refresh.
    return false;
  }
  const bool changed = service.state().tree.modify_if([&](ArenaTree& tree) {
    bool any = false;
    // The call stands left of the || so that it runs for each file. The other way round, the first
    // change would short-circuit the rest away.
    for (const FileStat& s : stats) any = arena_tree_set_file_stat(tree, s.path, s.size, s.mtime) || any;
    if (any) arena_tree_aggregate_folders(tree);
    return any;
  });
  if (changed) publish_vcs_state_slice(target.app, SliceKind::Tree, target.project_id, target.repo);
  return changed;
}

// A tree without file nodes counts as filled. A failed peek gives false through peeked, as filled
// is then still true.
bool try_peek_state_slot(const GitRepoService& service) {
  bool filled = true;
  const bool peeked = service.state().tree.try_with_value([&](const ArenaTree& tree) {
    for (const TreeNode& node : tree.nodes)
      if (node.kind == git::TreeNodeKind::File && !node.mtime) {
        filled = false;
        return;
      }
  });
  return peeked && filled;
}

// True means that the refresh ran, not that it changed anything.
bool refresh_tree_file_stats_once(GitRepoService& service, const StatePublicationTarget& target,
                                  std::atomic<bool>& running) {
  bool idle = false;
  // Only the call that turns the flag from false to true goes on.
  if (!running.compare_exchange_strong(idle, true)) return false;
  // Cleared however the refresh ends, or no later one would ever run.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{running};
  refresh_tree_file_stats(service, target);
  return true;
}

void background_refresh_repository(GitRepoService& service, const StatePublicationTarget& target,
                                   std::atomic<bool>& running) {
  const SliceKind all[] = {SliceKind::History, SliceKind::Changes,  SliceKind::Branches, SliceKind::Tree,
                           SliceKind::RepoInfo, SliceKind::PullState, SliceKind::Sparse};
  // The reload comes first because the stats are written into the tree slice it covers.
  if (auto reloaded = reload_state_after_head_change(service, all, vcs::CancellationToken()); !reloaded) {
    const std::string line = "background refresh failed: " + reloaded.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  refresh_tree_file_stats_once(service, target, running);
}

}  // namespace tw2::git_service
