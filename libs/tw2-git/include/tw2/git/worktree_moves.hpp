#pragma once
// Finding files that were moved in the working copy without git's knowledge
// (the old path deleted, the new path untracked, identical content) and
// showing them as renames.

#include <cstdint>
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

// Same file name (or both none), or same parent folder and same extension.
bool is_related_move_candidate(const std::filesystem::path& a, const std::filesystem::path& b);

// A copy of `status` in which every detected move shows as a rename of the
// untracked entry from the deleted one (whose entry is dropped), or nothing
// when no move was found or the detection gave up. Runs git only when related
// pairs exist (Unserialized, with `cancel`); never fails.
std::optional<WorkingCopyStatus> detect_worktree_moves(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& repo_dir,
                                                       const WorkingCopyStatus& status, WorktreeMoveCaches& caches,
                                                       const vcs::CancellationToken& cancel);

}  // namespace tw2::git
