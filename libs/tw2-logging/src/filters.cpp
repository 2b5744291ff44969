#include "tw2/logging/filters.hpp"

namespace tw2::logging {

bool file_consumer_sees(Level level, std::string_view target) {
  if (target.starts_with("app")) return level >= Level::Debug;
  if (target.starts_with("git") || target.starts_with("vossel") || target.starts_with("lock_timing")) {
    return level >= Level::Info;
  }
  return false;
}

bool bus_consumer_sees(Level, std::string_view target) {
  return target.starts_with("app") || target.starts_with("git") || target.starts_with("vossel");
}

std::optional<std::size_t> channel_for_target(std::string_view target) {
  if (target == "lock_timing") target = "app";
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    if (kChannels[i].name == target) return i;
  }
  return std::nullopt;
}

}  // namespace tw2::logging
