#pragma once
// The JSON forms of file-history records as the front end reads them: keys in
// declaration order, an absent optional written as null.

#include <nlohmann/json.hpp>

#include "tw2/vcs/file_history.hpp"

namespace tw2::vcs {

nlohmann::ordered_json file_change_json(FileChange change);  // "added", "modified", "deleted", "renamed"
nlohmann::ordered_json sync_state_json(SyncState sync);      // "synced", "localOnly", "remoteOnly", "unknown"

nlohmann::ordered_json to_json(const MergedCommit& merged);
// Leaves out the in-memory `content_lookup` and `resolved`.
nlohmann::ordered_json to_json(const FileHistoryEntry& entry);
nlohmann::ordered_json to_json(const BackupRun& run);
nlohmann::ordered_json to_json(const FileHistoryPage& page);

}  // namespace tw2::vcs
