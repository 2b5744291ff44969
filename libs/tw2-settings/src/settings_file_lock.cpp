/*
 * Hands out locks on one process-wide recursive mutex, which is created on first use.
 */
#include "tw2/settings/settings_file_lock.hpp"

namespace tw2::settings {

std::recursive_mutex& settings_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

SettingsFileLock lock_settings_files() {
  return SettingsFileLock(settings_file_mutex());
}

}  // namespace tw2::settings
