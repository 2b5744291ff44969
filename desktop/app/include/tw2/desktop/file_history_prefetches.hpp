#pragma once
// The running file-history prefetch of each project: the path whose history
// is being fetched and the handle that cancels it. The history command fills
// it; the cancel command empties it.
//
// Locking: one mutex around the table; a cancel signals the handle while it
// holds the lock (the prefetch itself ends on its own thread). Any thread.

#include <map>
#include <mutex>
#include <string>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::desktop {

class FileHistoryPrefetches {
 public:
  // Records the prefetch of `path` in `project`, cancelling one it replaces.
  void start(const std::string& project, std::string path, tw2::vcs::CancellationToken cancel);
  // Takes the prefetch out and cancels it when `path` equals its path byte
  // for byte; true when it did. Anything else changes nothing.
  bool cancel(const std::string& project, const std::string& path);
  // Drops a finished prefetch of `project` if it is still this one.
  void finish(const std::string& project, const std::string& path);

 private:
  struct Running {
    std::string path;
    tw2::vcs::CancellationToken cancel;
  };
  std::mutex mutex_;
  std::map<std::string, Running, std::less<>> running_;
};

}  // namespace tw2::desktop
