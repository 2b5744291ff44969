/*
 * Turns file history pages into JSON, from the page down to its entries, their merged commits and
 * the backup runs. The ordered JSON type keeps keys in the order they are assigned, so moving an
 * assignment changes the output. An absent optional is written as null, so the set of keys is the
 * same for every object of a kind.
 */
#include "tw2/vcs/file_history_json.hpp"

namespace tw2::vcs {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

}  // namespace

// The strings are part of the output format, so renaming an enumerator must not change them. A
// value outside the enumerators is written as "modified".
Json file_change_json(FileChange change) {
  switch (change) {
    case FileChange::Added: return "added";
    case FileChange::Modified: return "modified";
    case FileChange::Deleted: return "deleted";
    case FileChange::Renamed: return "renamed";
  }
  return "modified";
}

Json sync_state_json(SyncState sync) {
  switch (sync) {
    case SyncState::Synced: return "synced";
    case SyncState::LocalOnly: return "localOnly";
    case SyncState::RemoteOnly: return "remoteOnly";
    case SyncState::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

Json to_json(const MergedCommit& merged) {
  Json j = Json::object();
  j["commit_id"] = merged.commit_id;
  j["author"] = merged.author;
  j["author_id"] = optional_json(merged.author_id);
  j["author_timestamp"] = merged.author_timestamp;
  j["message"] = merged.message;
  return j;
}

Json to_json(const FileHistoryEntry& entry) {
  Json j = Json::object();
  j["commit_id"] = entry.commit_id;
  j["parent_id"] = optional_json(entry.parent_id);
  j["merge_parent_id"] = optional_json(entry.merge_parent_id);
  j["path"] = entry.path;
  j["old_path"] = optional_json(entry.old_path);
  j["change"] = file_change_json(entry.change);
  j["thumbnail_key"] = optional_json(entry.thumbnail_key);
  j["content_locator"] = optional_json(entry.content_locator);
  j["size"] = optional_json(entry.size);
  j["author"] = entry.author;
  j["author_email"] = optional_json(entry.author_email);
  j["author_id"] = optional_json(entry.author_id);
  j["author_timestamp"] = entry.author_timestamp;
  j["committer_timestamp"] = entry.committer_timestamp;
  j["message"] = entry.message;
  j["is_merge"] = entry.is_merge;
  // Both branches must be Json for the conditional to compile, hence the explicit null.
  j["merged"] = entry.merged.has_value() ? to_json(*entry.merged) : Json(nullptr);
  j["sync"] = sync_state_json(entry.sync);
  return j;
}

Json to_json(const BackupRun& run) {
  Json j = Json::object();
  j["start"] = run.start;
  j["len"] = run.len;
  j["id"] = run.id;
  j["newest_timestamp"] = run.newest_timestamp;
  j["oldest_timestamp"] = run.oldest_timestamp;
  return j;
}

Json to_json(const FileHistoryPage& page) {
  // Starting from an explicit array makes an empty page yield [] where a default Json value would
  // yield null.
  Json entries = Json::array();
  for (const auto& entry : page.entries) entries.push_back(to_json(entry));
  Json runs = Json::array();
  for (const auto& run : page.backup_runs) runs.push_back(to_json(run));
  Json j = Json::object();
  j["entries"] = std::move(entries);
  j["total_count"] = page.total_count;
  j["window_offset"] = page.window_offset;
  j["complete"] = page.complete;
  // Run starts go out unshifted; a reader subtracts window_offset to find the matching place in
  // entries.
  j["backup_runs"] = std::move(runs);
  j["thumbnails_supported"] = page.thumbnails_supported;
  return j;
}

}  // namespace tw2::vcs
