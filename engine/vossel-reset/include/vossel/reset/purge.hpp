#pragma once
// Taking entries out of the working copy during a reset: what stands where
// the target wants a directory, what the view filter excludes, and, for a
// purge, every entry of a directory that its target directory does not hold.
// A purge never touches the engine's own folder (in any of its spellings),
// the temporary file of a kept entry, a nested repository (a directory with
// its own ".vossel" directory) or anything at or below a link's mount path.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vossel/reset/reset_context.hpp"

namespace vossel::reset {

// One entry of the target directory that a purge must leave in place.
struct KeepEntry {
  std::uint64_t name_hash = 0;   // case-folded, as the node stores it
  std::uint64_t exact_hash = 0;  // XXH3-64 of the name's bytes
  state::NodeId node = state::INVALID_NODE;
};

// Sorts by name hash: insertion sort for short lists, a stable merge sort above.
void sort_keep_entries(std::vector<KeepEntry>& entries);

// XXH3-64 (seed 0) of the name's bytes, case kept.
std::uint64_t exact_name_hash(std::string_view name);

// Whether a directory entry named `name` is the engine's folder (".vossel" or
// ".kvt", any ASCII case, trailing spaces and dots, a ":" stream, or the
// short alias "vossel~1").
bool is_engine_folder_entry(std::string_view name);

// Counts the entry as a deleted directory or file, sends the path event
// (state 2) and removes it with its content. Failure: "Failed to remove path".
asio::awaitable<ResetResult<void>> remove_working_path(std::shared_ptr<working_copy::FilesystemOperation> provider,
                                                       ResetContext& context, path::VosselPath path,
                                                       bool is_directory, bool use_entry_removal);

// Removes a file (or other non-directory) at `path` so a directory can stand
// there; nothing when the path is absent, a directory, or cannot be described.
asio::awaitable<ResetResult<void>> remove_non_directory_occupant(std::shared_ptr<working_copy::FilesystemOperation> provider,
                                                                 ResetContext& context, path::VosselPath path);

// Removes a path the view filter excludes, sparing link mounts (and what
// contains one is purged around it) and nested repositories.
asio::awaitable<ResetResult<void>> purge_excluded_path(const WalkInputs& inputs, path::VosselPath path);

// Whether `name` (case-folded hash `name_hash`) of the directory `directory`
// is one of `keep` (sorted). Every doubt keeps the entry: a name whose hash
// matches only case-folded is kept unless the provider says the stored name
// and the entry are different files.
asio::awaitable<bool> is_entry_kept(const std::vector<KeepEntry>& keep, const WalkInputs& inputs,
                                    const path::VosselPath& directory, std::string_view name, std::uint64_t name_hash);

// Removes every entry of `directory` that `keep` (sorted) does not hold. At
// most 1000 removals are outstanding at once. Removals are not counted and
// send no event. Failures: "Failed to describe a directory to purge",
// "Failed to list directory files in {path}", "Unusable directory entry",
// "Failed to remove invalid node", "Recursion task failed"; the first is
// returned after the started removals have ended.
asio::awaitable<ResetResult<void>> purge_untracked_entries(const WalkInputs& inputs, path::VosselPath directory,
                                                           std::vector<KeepEntry> keep);

inline constexpr std::size_t kMaxOutstandingRemovals = 1000;

}  // namespace vossel::reset
