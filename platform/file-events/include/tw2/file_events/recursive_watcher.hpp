#pragma once
// A recursive watch of one folder, built on Linux inotify.
//
// inotify watches single folders; this layer adds a watch for every folder
// of the tree, follows folders that are created, renamed or removed later,
// and pairs the two halves of a rename into one event.

#include <filesystem>
#include <memory>

#include "tw2/file_events/event.hpp"

namespace tw2::file_events {

struct WatchOptions {
  // Also report opens, reads and closes (EventKind::Access). Off by default:
  // they are frequent and most callers ignore them.
  bool report_access = false;
};

// A running watch. Owns one inotify instance and one thread that runs the
// callback. Symbolic links below the watched folder are not followed.
class RecursiveWatcher {
 public:
  struct Impl;  // descriptors, folder table and thread (defined in the source)

  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // The watched folder as absolute path; every reported path lies under it.
  const std::filesystem::path& root() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts watching `folder` and every folder below it; events go to
// `callback` on the watcher's thread. When this returns, the whole tree that
// existed at the call is watched. Folders created or moved in later are
// watched before their Create or Rename event is reported; entries made
// inside a new folder before its watch was in place are reported as Create
// by a scan, so an entry may be reported twice.
// A folder that cannot be listed while the process is out of descriptors or
// memory is listed again every 250 ms until it can be; its entries are then
// reported as Create and the folders below it watched.
// Queue overflow and failures to watch a new folder arrive as errors through
// the callback; the watch goes on. After an overflow the tree is watched
// again as it stands before the error is reported, so a receiver that scans
// on it misses nothing later. The watched folder itself moved away is
// reported as Rename of the root, removed as Remove of the root; events
// inside a moved root keep naming it by its old path.
// Destroying the returned watcher stops it: the destructor wakes and joins
// the thread, after which no callback runs.
std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> watch_recursive(
    const std::filesystem::path& folder, EventCallback callback, WatchOptions options = {});

}  // namespace tw2::file_events
