#pragma once
// Identifiers of the program's system notifications:
// "tarnwick-<process tag>-<id>". The process tag is drawn once per process,
// so identifiers of an earlier run no longer lead anywhere. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::desktop {

// 1, 2, ... for the whole process.
std::int32_t next_notification_id();
// A random number, the same for the whole process.
std::uint32_t notification_process_tag();
std::string notification_identifier(std::uint32_t process_tag, std::int32_t id);
// The id of an identifier of this process (`process_tag`); nothing otherwise.
std::optional<std::int32_t> parse_notification_identifier(std::string_view identifier, std::uint32_t process_tag);

}  // namespace tw2::desktop
