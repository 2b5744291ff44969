#pragma once
// What a recursive file watcher reports: file-system events and watch errors.
// Plain values; copy them between threads freely.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tw2::file_events {

enum class EventKind : std::uint8_t {
  Create,  // a file or folder appeared
  Modify,  // contents or metadata changed
  Remove,  // a file or folder disappeared
  Rename,  // a name changed (see Event::paths), the watched folder's own included
  Access,  // opened, read or closed (only when asked for)
  Other,   // anything else, e.g. the watched folder was unmounted
};

// "create", "modify", "remove", "rename", "access", "other".
std::string_view event_kind_name(EventKind kind);

struct Event {
  EventKind kind = EventKind::Other;
  // Absolute paths. One path, except for a rename whose both ends lie inside
  // the watched tree: then (old path, new path). A rename with one end
  // outside the tree carries only the end inside it.
  std::vector<std::filesystem::path> paths;
};

enum class WatchErrorKind : std::uint8_t {
  InitFailed,         // the kernel refused an inotify instance or a wake-up descriptor
  NotADirectory,      // the folder to watch is missing or not a folder
  WatchLimitReached,  // the per-user inotify watch limit is exhausted
  AddWatchFailed,     // adding a watch failed for another reason
  ReadFailed,         // reading the event stream failed; the watcher stops
  QueueOverflow,      // the kernel dropped events; anything may have changed
};

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::InitFailed;
  std::filesystem::path path;  // the folder concerned, when there is one
  std::error_code code;        // the system error, when there is one

  // One sentence per kind, followed by the path and the system error text.
  std::string message() const;
};

using EventResult = std::expected<Event, WatchError>;

// Called on the watcher's own thread, one result at a time, in the order the
// kernel reported them. Must not throw and must not destroy the watcher.
using EventCallback = std::function<void(const EventResult&)>;

}  // namespace tw2::file_events
