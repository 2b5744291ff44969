/*
 * Turns event kinds and watch errors into text. Kinds become fixed lower-case words; an error
 * becomes one line built in order from a phrase for its kind, the path and the system's reason,
 * where the last two are left out when empty.
 */
#include "tw2/file_events/event.hpp"

namespace tw2::file_events {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Create: return "create";
    case EventKind::Modify: return "modify";
    case EventKind::Remove: return "remove";
    case EventKind::Rename: return "rename";
    case EventKind::Access: return "access";
    case EventKind::Other: return "other";
  }
  return "other";
}

std::string WatchError::message() const {
  std::string text;
  switch (kind) {
    case WatchErrorKind::InitFailed: text = "could not start the file watcher"; break;
    case WatchErrorKind::NotADirectory: text = "the folder to watch does not exist or is not a folder"; break;
    case WatchErrorKind::WatchLimitReached: text = "the system limit on watched folders was reached"; break;
    case WatchErrorKind::AddWatchFailed: text = "could not watch a folder"; break;
    case WatchErrorKind::ReadFailed: text = "reading file events failed"; break;
    case WatchErrorKind::QueueOverflow: text = "file events were lost because the event queue overflowed"; break;
  }
  // A queue overflow on /data carries no code, so its text ends in "overflowed: /data".
  if (!path.empty()) text += ": " + path.string();
  if (code) text += " (" + code.message() + ")";
  return text;
}

}  // namespace tw2::file_events
