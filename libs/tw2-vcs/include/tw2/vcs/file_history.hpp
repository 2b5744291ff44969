#pragma once
// The history of one file (every commit that touched it, newest first) as both
// back ends build it, and the rules that cut front-end pages out of it.
// Plain values; the functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tw2::vcs {

enum class FileChange : std::uint8_t { Added = 0, Modified = 1, Deleted = 2, Renamed = 3 };

// Where a commit exists: on both sides, only here, only on the server, or not known.
enum class SyncState : std::uint8_t { Synced = 0, LocalOnly = 1, RemoteOnly = 2, Unknown = 3 };

// The commit that a merge brought in.
struct MergedCommit {
  std::string commit_id;
  std::string author;
  std::optional<std::string> author_id;
  std::int64_t author_timestamp = 0;
  std::string message;

  bool operator==(const MergedCommit&) const = default;
};

// One commit in a file's history. Fields are in the order of the JSON form;
// `content_lookup` and `resolved` stay in memory and are never serialised.
struct FileHistoryEntry {
  std::string commit_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> merge_parent_id;
  std::string path;
  std::optional<std::string> old_path;
  FileChange change = FileChange::Modified;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> content_locator;
  std::optional<std::uint64_t> size;
  std::string author;
  std::optional<std::string> author_email;
  std::optional<std::string> author_id;
  std::int64_t author_timestamp = 0;
  std::int64_t committer_timestamp = 0;
  std::string message;
  bool is_merge = false;
  std::optional<MergedCommit> merged;
  SyncState sync = SyncState::Unknown;

  // What the back end uses to read this version's content.
  std::optional<std::string> content_lookup;
  // Set by the back end once `size` and `thumbnail_key` have been looked up; a
  // cached window may be answered only when all its entries carry it.
  bool resolved = false;

  bool operator==(const FileHistoryEntry&) const = default;
};

// A run of consecutive automatic backup commits with the same sync state.
// `start` indexes the full history.
struct BackupRun {
  std::uint32_t start = 0;
  std::uint32_t len = 0;
  std::string id;  // commit_id of the run's first entry
  std::int64_t newest_timestamp = 0;
  std::int64_t oldest_timestamp = 0;

  bool operator==(const BackupRun&) const = default;
};

// A file's full history as a back end builds and caches it.
struct FileHistory {
  std::vector<FileHistoryEntry> entries;  // newest first
  std::vector<BackupRun> backup_runs;
  bool complete = false;  // the list holds the file's whole history

  bool operator==(const FileHistory&) const = default;
};

// One window of a history as the front end receives it. `backup_runs` are all
// runs of the full history.
struct FileHistoryPage {
  std::vector<FileHistoryEntry> entries;
  std::uint32_t total_count = 0;
  std::uint32_t window_offset = 0;
  bool complete = false;
  std::vector<BackupRun> backup_runs;
  bool thumbnails_supported = false;  // filled in by the command that answers the page
};

// Where a window is anchored: at an index, or centred on a commit.
namespace file_history_anchors {
struct Offset { std::size_t value = 0; };
struct CommitId { std::string value; };
}  // namespace file_history_anchors
using FileHistoryAnchor = std::variant<file_history_anchors::Offset, file_history_anchors::CommitId>;

// Runs of commits whose message begins with "[Automatic Backup]" (exact case);
// a run ends at the first entry that does not, or whose `sync` differs.
std::vector<BackupRun> group_automatic_backup_commits(const std::vector<FileHistoryEntry>& entries);

// A deleted entry without a thumbnail takes the thumbnail key, content locator
// and size of the next (older) entry as it was before this call; the last
// entry is left alone.
void carry_forward_deleted_content(std::vector<FileHistoryEntry>& entries);

// Index of a window's first entry: an offset as given; a commit id (matching an
// entry's `commit_id` or its `merged` commit) centred with limit / 2 entries
// before it, clamped at 0; 0 when the id is not found.
std::size_t file_history_window_start(const FileHistoryAnchor& anchor, const std::vector<FileHistoryEntry>& entries,
                                      std::size_t limit);

// Copies of at most `limit` entries from min(start, n); the page carries the
// history's totals, `complete` and all its backup runs.
FileHistoryPage slice_file_history_window(const FileHistory& history, std::size_t start, std::size_t limit);

// An owned copy of a cached history, or nothing.
std::optional<FileHistory> clone_cached_file_history(const FileHistory* history);

}  // namespace tw2::vcs
