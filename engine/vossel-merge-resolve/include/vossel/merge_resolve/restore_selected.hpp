#pragma once
// Restoring the paths of a staged merge to the side the user selected: each
// path's working-copy entry becomes the side's (a file's content and mode, a
// folder's or link's whole subtree through restore_from_target.hpp), a path
// the side lacks is removed (a folder or link folder only without local work
// below it) with the folders it leaves empty, and the path is staged again
// with flags that
// record the resolution: the side taken (`StagedMergeMine` or
// `StagedMergeTheirs`, only for a staged merge), `StagedMergeResolved` for a
// conflict, and the action against the revision the staged tree was built
// on. The merge's side files of a restored file go.
//
// An entry whose kind changes (a file on disk where the side has a folder,
// or the other way round) is only replaced when the disk holds nothing but
// the other side's version there: anything else is local work and refuses
// with `LocalModifications`. A path that runs into a linked repository is
// refused too; those are settled inside the linked repository.
//
// Paths are handled one after another on the caller's task, in list order.
// Nothing is rolled back: a failure leaves the paths before it restored.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge_resolve/merge_walk.hpp"
#include "vossel/merge_resolve/restore_from_target.hpp"

namespace vossel::merge_resolve {

// The side a resolution takes.
enum class ResolveSide : std::uint8_t { Mine = 0, Theirs = 1 };

// The side as one selector byte: 0 mine; the incoming side of a merge 1, of
// a cherry-pick 2, of a revert 3.
std::uint8_t side_selector(ResolveSide side, MergeKind kind);
constexpr bool selects_mine(std::uint8_t selector) { return selector == 0; }
// "self" for mine, "other" for theirs, as the log lines name them.
std::string_view side_log_name(std::uint8_t selector);

struct SelectedStateRestore : TargetRestore {
  std::uint8_t side = 0;  // a selector byte; `target` is that side's state
  // The merge's sides; the incoming side's state is what a replaced entry
  // is held against when mine is selected.
  MergeSides sides;
};

// Gives staged file `node` the mode chosen for it; nothing for 0 or INVALID.
// Error context "Failed to stage the resolved file's mode".
asio::awaitable<ResolveResult<void>> stage_resolved_file_mode(state::State& staged, const state::StoreAccess& access,
                                                              state::NodeId node, std::uint16_t mode);

// Restores every path ('/'-separated, below the working-tree root). Paths
// missing from the staged state are skipped. Errors: `LocalModifications`;
// `Internal` "A path resolved in the parent repository is restored from a
// linked repository", "Links not yet implemented, cannot perform actions in
// other repositories"; contexts "Failed deserializing state node block",
// "Failed to read the links below the replaced path", "Failed to compare the
// replaced path against the file system", "Unable to remove {}", "Unable to
// restore path to selected state"; and those of staging, of the folder
// restore and of settle_directory_left_by_merge.
asio::awaitable<ResolveResult<void>> restore_paths_to_selected_state(const SelectedStateRestore& run,
                                                                     std::vector<std::string> paths);

// The file rules for one staged path of a linked repository (`run` holds
// that repository's states and access), whose working-copy path is
// `disk_path`: the side's file is written and staged, a path the side lacks
// is removed and its delete staged, anything else on the side is passed
// over. Errors: contexts "Failed deserializing link state node block",
// "Failed deserializing link target state node block", "Unable to restore
// link path to selected state", and staging's own.
asio::awaitable<ResolveResult<void>> restore_linked_file(const SelectedStateRestore& run, const std::string& path,
                                                         const std::string& disk_path);

}  // namespace vossel::merge_resolve
