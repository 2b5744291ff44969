#pragma once
// What a crash report carries besides the dump: the newest log file of each
// log channel, scrubbed of credentials, and the crash user id.
// Plain functions; any thread. Nothing here fails: unreadable parts are left out.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::crash {

inline constexpr std::size_t kMaxLogAttachment = 2'097'152;

struct Attachment {
  std::string name;          // "<channel folder>-<file name>"
  std::string content_type;  // "text/plain"
  std::string bytes;
};

// True for "desktop.3.log" and "desktop..log": the name without ".log" has a
// dot after which only digits follow.
bool is_numbered_archive(std::string_view file_name);

// One attachment per channel folder of `log_dir`: its newest current log file
// (latest modification time; on a tie the one listed later), cut to its last
// 2 MiB and then passed through the log redaction rules. Sorted by name.
std::vector<Attachment> collect_log_attachments(const std::filesystem::path& log_dir);

// The trimmed text of the crash user file; nothing when missing, unreadable,
// not UTF-8 or empty.
std::optional<std::string> read_crash_user(const std::filesystem::path& file);

}  // namespace tw2::crash
