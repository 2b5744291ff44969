#pragma once
// The JSON forms of the version-control records the views receive: changed
// files, pull state, stashes and submodule-update reports. Keys in their
// declared order, absent values as null. File names come from disk and need
// not be UTF-8; they are written with U+FFFD for bad bytes, so one odd name
// never fails a whole reply.

#include <nlohmann/json.hpp>

#include <array>
#include <unordered_map>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/stash.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::commands {

nlohmann::ordered_json changed_file_entry_json(const git::ChangedFileEntry& entry);
nlohmann::ordered_json changed_file_entries_json(const std::vector<git::ChangedFileEntry>& entries);
nlohmann::ordered_json pull_state_json(const git::PullStateInfo& info);
nlohmann::ordered_json stash_entry_json(const git::StashEntry& entry);
// "keptRemoved" is written only when it has entries.
nlohmann::ordered_json submodule_update_report_json(const git::SubmoduleUpdateReport& report);

nlohmann::ordered_json commit_info_json(const git::CommitInfo& commit);
nlohmann::ordered_json commit_tag_json(const git::CommitTag& tag);
nlohmann::ordered_json timeline_commits_json(const std::vector<git::TimelineCommit>& commits);

// How a branch's history relates to its parent branch's, for the lanes.
struct LaneSets {
  std::optional<std::string> branch_id, parent_id;
  std::uint32_t pending_count = 0;
  std::unordered_map<std::string, std::string> branch_names;
  std::vector<std::string> branch_only, parent_only;
  std::string parent_ref;
  bool truncated = false;
  std::vector<std::string> parent_merged;
  std::optional<std::string> parent_walk_base;
  bool behind_only = false;
};
// null when no lanes are known.
nlohmann::ordered_json lane_sets_json(const std::optional<LaneSets>& lanes);

// A drawing opened for viewing. Values that are not finite are written as null.
struct CadOpenResult {
  std::string source;
  std::optional<std::string> scene_key;
  std::optional<std::array<double, 4>> sheet;
  std::optional<std::uint64_t> points;
  std::optional<double> metres_per_unit;
};
nlohmann::ordered_json cad_open_result_json(const CadOpenResult& result);

// The metadata of one conflicted file, as the conflict views show it.
struct ConflictFileMetadata {
  std::optional<std::string> thumbnail_key, object_class, display_name;
  bool is_submodule = false;
};

// "type" first, then the variant's fields; "None" when nothing is in progress.
nlohmann::ordered_json in_progress_op_json(const std::optional<git::InProgressOp>& op);
// A bare name, or {"Renamed": {"from": ...}} / {"Copied": {"from": ...}}.
nlohmann::ordered_json path_status_json(const git::WorkingCopyFileStatus& status);
nlohmann::ordered_json working_copy_status_json(const git::WorkingCopyStatus& status,
                                                const std::map<std::string, ConflictFileMetadata>& conflicts = {});

}  // namespace tw2::commands
