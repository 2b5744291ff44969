/*
 * Cancels a project's running prefetch, provided it is for the given path.
 */
#include "tw2/commands/file_history_flights.hpp"

namespace tw2::commands {

bool cancel_file_history_prefetch(FileHistoryFlights& flights, const std::string& project_id, const std::string& path) {
  std::lock_guard lock(flights.mutex);
  auto it = flights.slots.find(project_id);
  if (it == flights.slots.end()) return false;
  auto& ahead = it->second.second;
  // A prefetch of another path keeps running, and the answer is false.
  if (!ahead.used || ahead.path != path) return false;
  ahead.token.cancel();
  ahead.used = false;
  return true;
}

}  // namespace tw2::commands
