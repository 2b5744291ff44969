#pragma once
// The running file-history requests of each project: the view's own
// (foreground) and one read-ahead (prefetch). A newer request for another
// file cancels the older one of its slot; the cancel command ends a prefetch.
//
// Locking: `mutex` guards `slots`; it is held only to look at or change them.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::commands {

struct FileHistoryFlights {
  std::mutex mutex;  // guards `slots`
  struct Slot {
    std::string path;
    tw2::vcs::CancellationToken token;
    bool used = false;
  };
  std::map<std::string, std::pair<Slot, Slot>> slots;  // project id -> (foreground, prefetch)
};

// Cancels the project's running prefetch when it reads exactly `path` (byte
// for byte) and takes it out; true when it did. `project_id` is the
// lower-case form the history command keys its requests by.
bool cancel_file_history_prefetch(FileHistoryFlights& flights, const std::string& project_id, const std::string& path);

}  // namespace tw2::commands
