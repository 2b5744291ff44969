#pragma once
// The one process-wide lock over the settings files.
//
// `application.ini`, every `project.ini` and `user.ini` are changed by
// load-modify-save cycles from many threads. This mutex is held across each
// whole cycle, so two saves never interleave their reading and writing and
// neither loses the other's change. Every saver of this library takes it; a
// caller that loads, changes and saves a record holds it around all three
// (or uses an `update_*` function, which does). It is re-entrant so that a
// caller holding it may call the savers. Loads alone take no lock.
// Lock order: taken before any other lock of a caller that needs both.

#include <mutex>

namespace tw2::settings {

// The mutex itself, for callers that manage the guard themselves.
std::recursive_mutex& settings_file_mutex();

using SettingsFileLock = std::unique_lock<std::recursive_mutex>;

// Takes the settings-file mutex; released when the guard goes.
[[nodiscard]] SettingsFileLock lock_settings_files();

}  // namespace tw2::settings
