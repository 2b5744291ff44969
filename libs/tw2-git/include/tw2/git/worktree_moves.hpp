#pragma once
// Finding files that were moved in the working copy without git's knowledge
// (the old path deleted, the new path untracked, identical content) and
// showing them as renames.

#include <cstdint>
#include <map>
#include <vector>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tw2/git/command.hpp"
#include "tw2/git/status.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git {

// Sizes and hashes remembered across detections of one repository. Each map
// has its own lock; neither lock is held across a git run, and they are never
// held together.
struct WorktreeMoveCaches {
  struct HashEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    std::string object_id;
  };
  std::mutex hash_mutex;
  std::unordered_map<std::string, HashEntry> hash_cache;  // guarded by hash_mutex
  std::mutex size_mutex;
  std::unordered_map<std::string, std::uint64_t> size_cache;  // guarded by size_mutex
};

using WorktreeMoveCache = WorktreeMoveCaches;

// Same file name (or both none), or same parent folder and same extension.
bool is_related_move_candidate(const std::filesystem::path& a, const std::filesystem::path& b);
// The name the Vossel disk moves know the same rule by.
inline bool is_move_candidate(const std::filesystem::path& a, const std::filesystem::path& b) {
  return is_related_move_candidate(a, b);
}
// The same rule on a deleted and an untracked relative path.
bool paths_may_be_move(std::string_view deleted_path, std::string_view untracked_path);

// Equal sizes, or both at most 1 MiB (1,048,576 bytes still counts as small).
bool sizes_may_match(std::uint64_t blob_size, std::uint64_t disk_size);

// Stably puts the candidates (indexes into `entries`) whose file name equals
// that of `deleted_path` first.
void prefer_same_file_name(std::vector<std::size_t>& candidates, const std::vector<WorkingCopyEntry>& entries,
                           std::string_view deleted_path);

// The entry list with each matched deleted entry dropped and each matched
// untracked entry turned into a working-tree rename from the deleted path;
// `moves` maps an untracked entry's index to its deleted entry's index.
std::vector<WorkingCopyEntry> rewrite_entries_with_moves(const std::vector<WorkingCopyEntry>& entries,
                                                         const std::map<std::size_t, std::size_t>& moves);

// A copy of `status` in which every detected move shows as a rename of the
// untracked entry from the deleted one (whose entry is dropped), or nothing
// when no move was found or the detection gave up. Runs git only when related
// pairs exist (Unserialized, with `cancel`); never fails.
std::optional<WorkingCopyStatus> detect_worktree_moves(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& repo_dir,
                                                       const WorkingCopyStatus& status, WorktreeMoveCaches& caches,
                                                       const vcs::CancellationToken& cancel);

}  // namespace tw2::git
