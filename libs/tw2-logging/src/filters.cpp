/*
 * Sorts events by target and level. The consumer checks match prefixes while the channel lookup
 * needs an exact name: "git::fetch" at info passes file_consumer_sees, yet channel_for_target
 * gives no index for it.
 */
#include "tw2/logging/filters.hpp"

namespace tw2::logging {
namespace {

// The desktop program's own modules log under their module paths; their
// records belong to the application's channel.
bool is_desktop_module(std::string_view target) {
  return target == "tw2_desktop" || target.starts_with("tw2_desktop::");
}

}  // namespace

bool file_consumer_sees(Level level, std::string_view target) {
  // Relies on Level's values rising with severity; Trace is the one level dropped here.
  if (target.starts_with("app") || is_desktop_module(target)) return level >= Level::Debug;
  if (target.starts_with("git") || target.starts_with("vossel") || target.starts_with("lock_timing")) {
    return level >= Level::Info;
  }
  return false;
}

bool bus_consumer_sees(Level, std::string_view target) {
  return target.starts_with("app") || is_desktop_module(target) || target.starts_with("git") ||
         target.starts_with("vossel");
}

std::optional<std::size_t> channel_for_target(std::string_view target) {
  // Renamed before the search, so these targets yield the index of "app", 1.
  if (target == "lock_timing" || is_desktop_module(target)) target = "app";
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    if (kChannels[i].name == target) return i;
  }
  return std::nullopt;
}

}  // namespace tw2::logging
