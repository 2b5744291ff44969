#pragma once
// What a call leaves behind in this process: descriptors and child
// processes, read from /proc. Other tests of the binary may hold or drop
// their own meanwhile, so a test compares what is there after the call with
// what was there before and looks only for additions.

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace vossel::testing {

// The numbers of this process's open descriptors, without the one the
// listing itself holds: that takes the lowest free number, so a descriptor
// another thread lets go of between two listings would otherwise show the
// second listing's own as an addition.
inline std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const int fd = std::stoi(name); fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// The ids of this process's children, running or zombies, whichever thread
// started them.
inline std::set<int> child_processes() {
  std::set<int> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int pid = 0; in >> pid;) pids.insert(pid);
  }
  return pids;
}

// What `after` holds that `before` did not.
inline std::set<int> added_since(const std::set<int>& before, const std::set<int>& after) {
  std::set<int> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  return added;
}

}  // namespace vossel::testing
