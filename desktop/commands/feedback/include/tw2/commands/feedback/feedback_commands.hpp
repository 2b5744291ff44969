#pragma once
// Feedback reports (`send_feedback`: a multipart form with an optional log
// archive and screenshot) and onboarding answers (`send_onboarding`: one
// JSON document), both posted to webhooks of the maker's web service below
// `TW2_DEFAULT_SERVER` (or the built-in address). The log files are scrubbed
// of credentials before they are packed: the logs of a support report leave
// the machine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

void install_feedback_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

// The server base address without trailing "/".
std::string webhook_base_address();

// The log archive: ".txt" and ".log" files (not "name-<digits>.log"), each
// folder's files by rank within a 2 MiB budget, sub-folders first; the
// files' texts scrubbed. The ZIP bytes, or the error text.
std::expected<std::string, std::string> zip_feedback_logs(const std::filesystem::path& logs);

// The rank of a log file name, or nothing when it is not archived.
std::optional<std::uint64_t> feedback_log_rank(std::string_view file_name);

// "503 Service Unavailable"; "<unknown status code>" for a number without a phrase.
std::string status_text(long status);

}  // namespace tw2::commands
