#pragma once
// The command log: one "start" and one "end" record on the "app" channel
// around a state-changing command's work, paired by a 6-character id, with
// the duration and the outcome. The error text of a failed command is
// scrubbed before it is written: command errors can quote URLs with
// credentials and tokens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

// "aaaaaa", "baaaaa", ...: the low 30 bits of a process-wide counter in the
// lower-case base-32 alphabet, least significant five bits first.
std::string next_command_log_id();
// The id for counter value `n`.
std::string command_log_id(std::uint64_t n);

// Runs `work` inside an entry named `command`, with the entry's id as the
// thread's operation scope; its result passes unchanged. A `work` that throws
// fails with the exception's text, and the entry still ends.
dispatch::CommandResult with_command_log(std::string_view command, const std::function<dispatch::CommandResult()>& work);

}  // namespace tw2::commands
