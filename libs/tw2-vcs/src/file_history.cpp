/*
 * Works on a file's history as a list ordered newest first. One step folds automatic backups into
 * runs, another gives deleted entries the content data of the next older entry, and the last two
 * choose and cut a page. Runs and window offsets are indexes into the full list, so adding or
 * removing entries makes them stale.
 */
#include "tw2/vcs/file_history.hpp"

#include <algorithm>
#include <string_view>

namespace tw2::vcs {
namespace {

constexpr std::string_view kBackupPrefix = "[Automatic Backup]";

bool is_automatic_backup(const FileHistoryEntry& entry) { return entry.message.starts_with(kBackupPrefix); }

}  // namespace

// A change of sync state also ends a run. With messages backup, backup, edit, backup and one sync
// state, the runs are start 0 len 2 and start 3 len 1: a lone backup still forms a run.
std::vector<BackupRun> group_automatic_backup_commits(const std::vector<FileHistoryEntry>& entries) {
  std::vector<BackupRun> runs;
  std::size_t i = 0;
  while (i < entries.size()) {
    if (!is_automatic_backup(entries[i])) {
      ++i;
      continue;
    }
    const SyncState sync = entries[i].sync;
    std::size_t k = i + 1;
    while (k < entries.size() && is_automatic_backup(entries[k]) && entries[k].sync == sync) ++k;

    BackupRun run;
    run.start = static_cast<std::uint32_t>(i);
    run.len = static_cast<std::uint32_t>(k - i);
    run.id = entries[i].commit_id;
    run.newest_timestamp = entries[i].author_timestamp;
    run.oldest_timestamp = entries[i].author_timestamp;
    // Author times need not follow list order, so both ends are searched for instead of taken from
    // the first and last entry.
    for (std::size_t j = i + 1; j < k; ++j) {
      run.newest_timestamp = std::max(run.newest_timestamp, entries[j].author_timestamp);
      run.oldest_timestamp = std::min(run.oldest_timestamp, entries[j].author_timestamp);
    }
    runs.push_back(std::move(run));
    i = k;
  }
  return runs;
}

void carry_forward_deleted_content(std::vector<FileHistoryEntry>& entries) {
  // Walking from the newest end reads each older entry before it can change,
  // so a chain of deletions copies one step each, never along the chain.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    FileHistoryEntry& entry = entries[i];
    // A present thumbnail key leaves the whole entry alone, locator and size included. For two
    // deletions above an edit, the lower deletion gets the edit's data and the upper one gets what
    // the lower held before.
    if (entry.change != FileChange::Deleted || entry.thumbnail_key.has_value()) continue;
    const FileHistoryEntry& older = entries[i + 1];
    entry.thumbnail_key = older.thumbnail_key;
    entry.content_locator = older.content_locator;
    entry.size = older.size;
  }
}

std::size_t file_history_window_start(const FileHistoryAnchor& anchor, const std::vector<FileHistoryEntry>& entries,
                                      std::size_t limit) {
  // The offset may lie past the end of the list; file_history_window_start leaves clamping to the
  // slice.
  if (const auto* offset = std::get_if<file_history_anchors::Offset>(&anchor)) return offset->value;
  const std::string& id = std::get<file_history_anchors::CommitId>(anchor).value;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const FileHistoryEntry& e) {
    return e.commit_id == id || (e.merged.has_value() && e.merged->commit_id == id);
  });
  if (it == entries.end()) return 0;
  const auto index = static_cast<std::size_t>(it - entries.begin());
  const std::size_t half = limit / 2;
  // Places the anchor mid-window: index 10 with limit 5 starts at 8. The test keeps the unsigned
  // subtraction from wrapping for entries near the top.
  return index < half ? 0 : index - half;
}

FileHistoryPage slice_file_history_window(const FileHistory& history, std::size_t start, std::size_t limit) {
  const std::size_t n = history.entries.size();
  const std::size_t s = std::min(n, start);
  const std::size_t end = s + std::min(limit, n - s);  // min(n, s + limit) without overflow
  FileHistoryPage page;
  page.entries.assign(history.entries.begin() + static_cast<std::ptrdiff_t>(s),
                      history.entries.begin() + static_cast<std::ptrdiff_t>(end));
  page.total_count = static_cast<std::uint32_t>(n);
  page.window_offset = static_cast<std::uint32_t>(s);
  page.complete = history.complete;
  // All runs are copied, and their starts still count from the full history. A run starting at 12
  // on a page with offset 10 begins at the page's third entry.
  page.backup_runs = history.backup_runs;
  return page;
}

std::optional<FileHistory> clone_cached_file_history(const FileHistory* history) {
  if (history == nullptr) return std::nullopt;
  return *history;
}

}  // namespace tw2::vcs
