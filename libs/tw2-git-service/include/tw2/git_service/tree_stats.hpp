#pragma once
// Filling the file tree's sizes and modification times from the disk: every
// file node is read in one parallel batch with the tree unlocked, then the
// values are stored (and folders re-summed) under the tree's write lock, and
// the tree is announced only when a value changed. Blocks; call from a
// background thread. At most one refresh per project should run at a time
// (the caller's flag).

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_publication.hpp"

namespace tw2::git_service {

struct FileStat {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // ms since 1970; 0 for earlier times
  bool operator==(const FileStat&) const = default;
};

// The metadata of each (absolute, relative) pair, links followed, on a few
// threads; unreadable files yield nothing; results keep the input order.
std::vector<FileStat> stat_files_parallel(const std::vector<std::pair<std::filesystem::path, std::string>>& files);

struct StatePublicationTarget {
  AppEventSink app;
  std::string project_id;
  std::string repo;
};

// True when the tree changed (and "vcs://state/tree" was published).
bool refresh_tree_file_stats(GitRepoService& service, const StatePublicationTarget& target);

// Whether the tree already holds what the stats refresh fills in: loaded,
// every file node with its size and time. False, without waiting, while a
// writer holds the tree.
bool try_peek_state_slot(const GitRepoService& service);

// The stats refresh unless one of the project runs (`running`, the project's
// flag, set from false to true here and cleared after). False when skipped.
bool refresh_tree_file_stats_once(GitRepoService& service, const StatePublicationTarget& target,
                                  std::atomic<bool>& running);

// The background refresh of an opened project: every slice reloaded, then
// the stats refresh (once, as above). A failed reload writes "background
// refresh failed: {}" to standard error and stops; nothing reaches the caller.
void background_refresh_repository(GitRepoService& service, const StatePublicationTarget& target,
                                   std::atomic<bool>& running);

}  // namespace tw2::git_service
