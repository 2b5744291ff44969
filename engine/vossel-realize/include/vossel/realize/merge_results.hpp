#pragma once
// Writing one conflicting path of a merge into the working copy. Two changes
// meet at the path: the incoming one (common ancestor -> incoming version)
// and the local one (common ancestor -> local version). Beside the path go
// the side files: the path followed by "~theirs" (the incoming version),
// "~base" (the common ancestor) and "~mine" (the local file as it was before
// the merge). A local text file is merged three-way from the side files and
// the merged text, with conflict markers where the sides disagree, replaces
// it; a clean merge removes the side files again. A file that is not text,
// or a side that is not a file, keeps the local file and leaves the side
// files as an unresolved conflict. The result is staged with the merge flags.
//
// Side files never replace what a user keeps there: a side path that holds
// something this merge did not put there (anything at a "~mine" path; at a
// "~theirs" or "~base" path anything but a file already holding exactly the
// content the merge would write) ends the entry with `LocalModifications`
// before anything is written to it; and only side files the entry put in
// place are ever removed again.
//
// Entries run as parallel tasks that share the entry list, the states and
// the file-system operation read-only. Progress counters are atomic; the
// stage target's flags word is changed under the state's header lock.
// Nothing is rolled back: side files written before a failure stay.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/io/buffers.hpp"
#include "vossel/realize/realize_subtree.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/util/conflict_side_files.hpp"

namespace vossel::realize {

inline constexpr std::string_view kMineSuffix = util::kConflictSideFileSuffixes[0];
inline constexpr std::string_view kTheirsSuffix = util::kConflictSideFileSuffixes[1];
inline constexpr std::string_view kBaseSuffix = util::kConflictSideFileSuffixes[2];

// The kinds of merge the merge code runs; which is which is its business.
// Each tells which bits a staged conflict ORs into the stage target's state
// flags word; kind 0 is invalid.
inline constexpr std::uint8_t kMergeKindFirst = 1;
inline constexpr std::uint8_t kMergeKindSecond = 2;
inline constexpr std::uint8_t kMergeKindThird = 3;
// 1 -> 0x07, 2 -> 0x0B, 3 -> 0x13; none for any other kind.
std::optional<std::uint32_t> merge_kind_state_flags(std::uint8_t kind);

// One conflicting path: the incoming change first, the local change second.
// The target side of a change is its `from` side for a Delete, else its `to`
// side; both changes' sides carry the states their nodes are read from.
struct MergeEntry {
  state::NodeChange incoming;
  state::NodeChange local;
};
using MergeEntryList = std::vector<MergeEntry>;

// What the entries of one merge share.
struct MergeRealization {
  // Every disk access goes through it; its base path is the working tree.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  working_copy::ModifiedTimeKeyForm key_form;
  // The repository's filter; a path its view set decides on is staged from
  // the incoming side and not touched on disk. Null decides nothing.
  const filter::RepositoryFilter* filter = nullptr;
  // Where results are staged; null stages nothing.
  const stage::RestoreTarget* stage_target = nullptr;
  // Whether the repository was opened for writing; a text merge that leaves
  // its result on disk needs it.
  bool write_access = false;
  std::uint8_t merge_kind = 0;
  // Stage as usual, but leave no side file and no merged text on disk.
  bool leave_disk_alone = false;
  // The paths have no place in the working copy (a linked repository's
  // files its link does not show): each entry is staged as an open conflict
  // and the disk is never looked at.
  bool stage_only = false;
  // Where the entries' paths lie in the stage target: a linked repository
  // whose link shows one folder of it is realized at that folder's paths and
  // staged at its own. The root: staged at the entries' paths.
  state::PathValue stage_below;
  std::shared_ptr<state::RealizeProgress> progress;
};

struct MergeChangeOutcome {
  // The incoming file's size once its "~theirs" side was written; the staged
  // node's size for a path the filter decided on; else 0.
  std::uint64_t value = 0;
  // The local change's action.
  std::uint8_t local_action = 0;
};

// Realizes entry `index` (inside the list). Counts the entry as resolved or
// conflicted in `run.progress` and sends event 179 for the local target path.
// Errors: `Internal` "Invalid change data" (neither side has a node where
// one must be staged, a divergent move without an incoming node, merge kind
// 0 with a conflict to stage); `InvalidArguments` "repository context has no
// working-tree path"; `WriteRequired`; `LocalModifications` for a side path
// that is not the merge's to write (above); contexts "Failed deserializing
// state node block", "Failed to resolve node in merge revisions", "placing
// the merged file below the root", "Failed during internal filesystem
// operation", "Failed to sync file {~mine path}", "Failed to read a side of
// the merge", "Failed to set the mode of {path}", "Failed to stage change";
// and provider failures of side-file writes. A failed text merge or merged-
// file write is no error: the entry stays an unresolved conflict.
asio::awaitable<RealizeResult<MergeChangeOutcome>> realize_merge_change(const MergeRealization& run,
                                                                        std::shared_ptr<const MergeEntryList> entries,
                                                                        std::uint64_t index);

// Writes `node`'s stored content (read through `store`) to the side file
// `side`, unless a user's own file stands there (`LocalModifications`, with
// the context "Refusing to write the merge side file {side} over a file the
// merge did not write"). A file that already holds exactly that content is
// left as it is. Provider failures pass.
asio::awaitable<RealizeResult<void>> write_merge_side_file(const MergeRealization& run, const state::PathValue& side,
                                                           read::ReadContext store, const state::Node& node);

// The three side files' bytes, read concurrently: base, mine, theirs. A
// side path that cannot be placed below the working copy fails with the
// context "naming the sides of the merge" before any read starts; a failed
// read with "Failed to read a side of the merge", the first failed side in
// base, mine, theirs order being the one reported.
struct MergeSides {
  io::Bytes base;
  io::Bytes mine;
  io::Bytes theirs;
};
asio::awaitable<RealizeResult<MergeSides>> read_merge_sides(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                            state::PathValue base, state::PathValue mine,
                                                            state::PathValue theirs);

}  // namespace vossel::realize
