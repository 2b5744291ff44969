#pragma once
// Small helpers of the version-control commands: nested-repository paths in
// command results, the timeline section argument, project file references and
// file facts read in parallel. Pure functions unless noted; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::command_helpers {

// `path` inside the nested repository `repo_id`: the path unchanged when
// either is empty, "" for the repository itself, the rest below it, else the
// error "<path> is not inside <repo_id>".
std::expected<std::string, std::string> repo_relative_path(std::string_view repo_id, std::string_view path);

// Result paths back to project-relative form: `repo_id` joined in front
// (nothing changes without an id). The lossy form first turns raw bytes into
// text with U+FFFD for invalid sequences.
void prefix_path(const std::optional<std::string>& repo_id, std::string& path);
void prefix_lossy_path(const std::optional<std::string>& repo_id, std::string& path);
// A path with an optional previous path (moves): both prefixed.
void prefix_moved_path(const std::optional<std::string>& repo_id, std::string& path,
                       std::optional<std::string>& previous);
// A pull state's three path lists: every element, lossy. Any record
// carrying `files_to_pull`, `files_to_push` and `conflicting_paths`.
template <class Record>
  requires requires(Record& r) { r.files_to_pull; r.files_to_push; r.conflicting_paths; }
void prefix_record_paths(const std::optional<std::string>& repo_id, Record& record) {
  if (!repo_id) return;
  for (auto* list : {&record.files_to_pull, &record.files_to_push, &record.conflicting_paths})
    for (auto& path : *list) prefix_lossy_path(repo_id, path);
}

enum class TimelineSection { Local, Remote };
// "local" / "remote", or an object with exactly that one member set to null.
// The error is the decoder's text.
std::expected<TimelineSection, std::string> decode_timeline_section(const nlohmann::json& value);

struct ProjectFileRef {
  std::string path;  // "/"-separated
  std::string project_id;
  bool operator==(const ProjectFileRef&) const = default;
};
// Every "\" becomes "/"; nothing else changes.
ProjectFileRef project_file_ref(std::string path, std::string project_id);

struct FileFactsItem {
  std::string rel_path;
  std::filesystem::path abs_path;
};
struct FileFacts {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // ms since the epoch; 0 before it or unknown
  bool operator==(const FileFacts&) const = default;
};
// Size and modification time (links followed) of each item, read on several
// threads; unreadable items are left out; input order kept. Blocks.
std::vector<FileFacts> read_file_facts(std::span<const FileFactsItem> items);

}  // namespace tw2::command_helpers
