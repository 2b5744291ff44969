#pragma once
// The reply records of single commands, in their JSON forms: every key
// always written, in order, absent values as null. Nested version-control
// records are written by their own writers and passed in as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::dispatch {

struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> path, version, encoder, manual_path;
  std::optional<bool> manual_path_valid;
  bool disabled = false;
};

struct RestoreCounts {
  std::uint64_t restored = 0, skipped = 0;
};

struct FileContentReply {
  std::optional<std::string> content;  // null when no text is delivered
  bool is_binary = false;
  std::uint64_t size = 0;
};

struct SpineSkeletonFiles {
  std::string skel_path, atlas_path;
  std::vector<std::string> page_paths;
};

struct SpinePrepareResult {
  std::vector<SpineSkeletonFiles> skeletons;
  std::string export_version;
  bool spine_installed = false;
};

struct StackedCommitOutcome {
  std::string outcome;
  std::vector<std::string> committed, pushed;
  std::optional<std::string> failed_repo, message, error_envelope;
  std::vector<std::string> conflicting_paths;
  nlohmann::ordered_json submodules = nlohmann::ordered_json::object();  // a SubmoduleUpdateReport, never null
};

struct ChangeSummary {
  std::uint64_t additions = 0, deletions = 0, modified = 0, added = 0, deleted = 0, renamed = 0;
};

struct CommitFilesPage {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();  // ChangedFileEntry records
  std::uint64_t total_count = 0;
  ChangeSummary summary;
};

nlohmann::ordered_json to_ordered_json(const FfmpegStatus& r);
nlohmann::ordered_json to_ordered_json(const RestoreCounts& r);
// Text that is not UTF-8 is written with U+FFFD, so the reply is always sent.
nlohmann::ordered_json to_ordered_json(const FileContentReply& r);
nlohmann::ordered_json to_ordered_json(const SpinePrepareResult& r);
nlohmann::ordered_json to_ordered_json(const StackedCommitOutcome& r);
nlohmann::ordered_json to_ordered_json(const ChangeSummary& r);
nlohmann::ordered_json to_ordered_json(const CommitFilesPage& r);
// {"conflict": <StashConflictInfo or null>}
nlohmann::ordered_json stash_apply_result_json(const std::optional<nlohmann::ordered_json>& conflict);
// {"folders": [...], "files": [...]}
nlohmann::ordered_json commit_file_tree_json(nlohmann::ordered_json folders, nlohmann::ordered_json files);

}  // namespace tw2::dispatch
