#pragma once
// Values that several version-control replies share, each with its one
// JSON form: folder summaries, stash conflicts, submodule card parts, load
// states, sparse modes and the worktree removal of a merge.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::commands {

struct FolderStatusCount {
  std::string status;
  std::uint32_t count = 0;
};
struct FolderSummary {
  std::string name, path;
  std::uint32_t file_count = 0;
  std::vector<FolderStatusCount> status_counts;
};
struct StashConflictInfo {
  std::optional<std::string> branch;
  std::vector<std::string> paths;
};
struct SubmoduleCommitSummary {
  std::string id, subject, author;
  std::int64_t timestamp = 0;
};
struct SubmoduleCommitDelta {
  bool present = false;
  std::vector<SubmoduleCommitSummary> added, removed;
  bool truncated = false;
};
struct SubmoduleConflictSides {
  std::optional<std::string> ours, theirs;
};
enum class SubmoduleLoadState : std::uint8_t { Loaded, Sparse, NotLoaded, Disconnected, Error };
enum class SparseMode : std::uint8_t { Disabled, Cone, Noncone };
// No removal tried (monostate), removal finished (true: files stayed on
// disk), or removal failed (its message).
struct WorktreeRemovalDone { bool leftovers_on_disk = false; };
struct WorktreeRemovalFailed { std::string message; };
using WorktreeRemoval = std::variant<std::monostate, WorktreeRemovalDone, WorktreeRemovalFailed>;

nlohmann::ordered_json folders_json(const std::vector<FolderSummary>& folders);
nlohmann::ordered_json stash_conflict_json(const std::optional<StashConflictInfo>& conflict);
nlohmann::ordered_json submodule_commits_json(const std::optional<SubmoduleCommitDelta>& delta);
nlohmann::ordered_json submodule_conflict_json(const std::optional<SubmoduleConflictSides>& sides);
nlohmann::ordered_json submodule_load_state_json(SubmoduleLoadState state);
nlohmann::ordered_json sparse_mode_json(SparseMode mode);
nlohmann::ordered_json worktree_removal_json(const WorktreeRemoval& removal);

}  // namespace tw2::commands
