#pragma once
// Which events the log router collects, and into which channel's files they go.
// The level filters are fixed; the verbose switch does not change them.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tw2/logging/event.hpp"

namespace tw2::logging {

struct Channel {
  std::string_view name;
  std::string_view folder;
};

// The channels, in the order they are started.
inline constexpr std::array<Channel, 3> kChannels{{
    {"git", "git"},
    {"app", "app"},
    {"vossel", "vossel"},
}};

// True when the file consumer sees the event: targets beginning with "git",
// "vossel" or "lock_timing" at info and above; "app" and the desktop modules
// ("tw2_desktop" and "tw2_desktop::...") at debug and above.
bool file_consumer_sees(Level level, std::string_view target);

// True when the log bus sees the event: targets beginning with "app", "git"
// or "vossel" and the desktop modules, at every level.
bool bus_consumer_sees(Level level, std::string_view target);

// Index into kChannels of the channel whose files receive events of `target`:
// "lock_timing" and the desktop modules go to "app"; otherwise the target must
// equal a channel name.
std::optional<std::size_t> channel_for_target(std::string_view target);

}  // namespace tw2::logging
