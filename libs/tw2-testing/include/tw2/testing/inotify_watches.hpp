#pragma once
// Which folders this process's inotify instances watch, read from
// /proc/self/fdinfo. A recursive watcher adds the watch of a new folder while
// it handles that folder's creation, in queue order: once it watches the
// folder, it has read every event queued before the folder was made.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tw2::testing {

// (kernel device number, inode) as fdinfo writes them.
using WatchedInode = std::pair<std::uint64_t, std::uint64_t>;

inline std::optional<WatchedInode> watched_inode_of(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  // fdinfo writes the kernel's encoding: major above the low 20 bits.
  const std::uint64_t dev = (static_cast<std::uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev);
  return WatchedInode{dev, static_cast<std::uint64_t>(st.st_ino)};
}

// What each inotify instance of this process watches, one set per instance.
inline std::vector<std::set<WatchedInode>> inotify_watches() {
  std::vector<std::set<WatchedInode>> instances;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) != "anon_inode:inotify") continue;
    std::ifstream in(std::filesystem::path("/proc/self/fdinfo") / fd.path().filename());
    std::set<WatchedInode> watched;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("inotify ")) continue;
      const auto ino = line.find(" ino:");
      const auto sdev = line.find(" sdev:");
      if (ino == std::string::npos || sdev == std::string::npos) continue;
      watched.emplace(std::stoull(line.substr(sdev + 6), nullptr, 16), std::stoull(line.substr(ino + 5), nullptr, 16));
    }
    instances.push_back(std::move(watched));
  }
  return instances;
}

// Waits, at most `limit`, until some inotify instance of this process watches
// `parent` and every one that does watches `folder` too. Nothing announces
// an added watch, hence the polling.
inline bool wait_until_watched_by_every_watcher_of(const std::filesystem::path& parent,
                                                   const std::filesystem::path& folder,
                                                   std::chrono::milliseconds limit) {
  const auto outer = watched_inode_of(parent);
  const auto inner = watched_inode_of(folder);
  if (!outer || !inner) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    bool all = true;
    for (const auto& watched : inotify_watches()) {
      if (!watched.contains(*outer)) continue;
      any = true;
      all = all && watched.contains(*inner);
    }
    if (any && all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tw2::testing
