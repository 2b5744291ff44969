#pragma once
// Parsers of git log output in the NUL-separated record format
// "%x00COMMIT%x00%H%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%P%x00%s%x00%b%x00"
// (the caller splits at each NUL "COMMIT" NUL marker), and small text helpers
// of the history and stash code. None fails: a malformed record gives nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/history_types.hpp"

namespace tw2::git {

// The record format handed to `git log --format=`.
inline constexpr std::string_view kGitLogRecordFormat =
    "%x00COMMIT%x00%H%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%P%x00%s%x00%b%x00";
// The marker that begins each record in git's output.
inline constexpr std::string_view kGitLogRecordMarker{"\0COMMIT\0", 8};

// Splits git's output at every marker; returns the pieces after each marker.
std::vector<std::string_view> split_git_log_records(std::string_view output);

enum class FileChangeKind : std::uint8_t { Added, Modified, Deleted, Renamed, Copied, TypeChanged };

// A commit plus the one file change of a per-file history record.
struct FileLogRecord {
  CommitInfo commit;
  std::string old_blob;
  std::string new_blob;
  std::string path;
  std::optional<std::string> old_path;
  FileChangeKind change = FileChangeKind::Modified;
  bool operator==(const FileLogRecord&) const = default;
};

// The commit of one record and the rest after its tenth NUL.
std::optional<std::pair<CommitInfo, std::string_view>> parse_git_log_record(std::string_view record);

// The commit and the change of its first raw (":...") line.
std::optional<FileLogRecord> parse_git_file_log(std::string_view record);

// The bytes of a C-style quoted path ("...") unescaped (octal and \a \b \f
// \n \r \t \v); none when the text is not quoted.
std::optional<std::string> c_unquoted_bytes(std::string_view path);

// A C-style quoted path unescaped, then lossily decoded; any other text
// unchanged.
std::string unquote_git_path(std::string_view path);

// The branch named by a stash subject "WIP on <branch>: ..." or "On <branch>: ...".
std::optional<std::string> stash_branch_from_subject(std::string_view subject);

}  // namespace tw2::git
