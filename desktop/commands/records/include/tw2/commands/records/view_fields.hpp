#pragma once
// Values that several version-control replies share, each with its one
// JSON form: folder summaries, stash conflicts, load states, sparse modes and
// the worktree removal of a merge. The submodule card's commit lists and
// conflict sides are written next to the card (git_service/submodule_json.hpp).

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
enum class SubmoduleLoadState : std::uint8_t { Loaded, Sparse, NotLoaded, Disconnected, Error };
enum class SparseMode : std::uint8_t { Disabled, Cone, Noncone };
// No removal tried (monostate), removal finished (true: files stayed on
// disk), or removal failed (its message).
struct WorktreeRemovalDone { bool leftovers_on_disk = false; };
struct WorktreeRemovalFailed { std::string message; };
using WorktreeRemoval = std::variant<std::monostate, WorktreeRemovalDone, WorktreeRemovalFailed>;

nlohmann::ordered_json folders_json(const std::vector<FolderSummary>& folders);
nlohmann::ordered_json stash_conflict_json(const std::optional<StashConflictInfo>& conflict);
nlohmann::ordered_json submodule_load_state_json(SubmoduleLoadState state);
nlohmann::ordered_json sparse_mode_json(SparseMode mode);
nlohmann::ordered_json worktree_removal_json(const WorktreeRemoval& removal);

}  // namespace tw2::commands
