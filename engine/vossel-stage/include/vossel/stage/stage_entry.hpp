#pragma once
// Staging one directory entry that exists on disk against the child node of
// the same name in a state tree: the node is created when missing, deleted
// and created again when its kind changed, renamed (on disk or in the tree)
// when the names differ in letter case only, and marked staged when its
// executable bit or content changed. It never descends; callers walk paths
// (stage_path.hpp) and directories (stage_directory.hpp).
//
// Never staged: the engine folders (".vossel", ".kvt", their short aliases,
// any letter case, trailing dots or spaces, stream suffixes) and the side
// files of merges and writes ("~base", "~theirs", ".~vosseltemp" suffixes).
// A "~mine" file is the user's own version of a conflict and is staged.
//
// Many calls run at once, one per entry, sharing the state, the tally and
// the touched set: node records change only through attaches and marks
// (block locks), counters are atomic. Renames on disk go through the caller's
// file-system operation.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/scan/scan_types.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/subtree_expansion.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::stage {

// What to do when a disk entry and its node differ in letter case only.
enum class CaseChange : std::uint32_t {
  Error = 0,   // refuse: "A name case mismatch was detected"
  Keep = 1,    // the disk entry takes the node's name
  Rename = 2,  // the node takes the disk name, staged as a move
};

// `case_change` (a `CaseChange` value), `node_flags` (added to every mark),
// `file_id` (identity of a new file), `no_children`, `scan`.
using StageOptions = scan::StageOptions;

inline CaseChange case_change_of(const StageOptions& options) {
  return static_cast<CaseChange>(options.case_change);
}

// The repository whose tree a staging task edits, and what it reads besides
// the tree. Entering a linked repository gives a copy with the linked
// repository's store access and base cache; the filter, the probe and the
// working tree stay the root repository's.
struct StagingRepository {
  std::shared_ptr<const state::StoreAccess> access;
  // Null: no rules, every path is admitted.
  std::shared_ptr<const filter::RepositoryFilter> filter;
  // Compares working files with node content; null takes every file whose
  // size and executable bit agree as unchanged.
  std::shared_ptr<state_data::FileProbe> probe;
  // The revision the staged tree was built on, opened once.
  std::shared_ptr<state::ReferenceStateCache> base = std::make_shared<state::ReferenceStateCache>();
  // Opens linked states; empty: links are not entered.
  state::LinkOpener open_link;
  // The view filter of the linked repository `linked`, mounted at `mount`
  // (from the working-tree root), which a directory walk entering the link
  // stages under; empty, or null from it: the linked repository has no rules.
  std::function<StageResult<std::shared_ptr<const filter::RepositoryFilter>>(const state::RepositoryId& linked,
                                                                             const state::PathValue& mount)>
      linked_filter;
  // Absolute root of the working copy; empty when the repository has none.
  std::string working_tree;
  // Descents spawned at once across the run; null: the process-wide budget.
  std::shared_ptr<state::SubtreeTaskBudget> budget;
};
using SharedStagingRepository = std::shared_ptr<const StagingRepository>;

// What the caller knows of the child: nothing (look it up), or its absence
// or id for sure.
enum class ChildHint : std::uint32_t { Absent = 0, Known = 1, LookUp = 2 };

struct EntryStageRequest {
  SharedStagingRepository repository;
  state::SharedState state;  // holds the parent
  NodeId parent = state::ROOT_NODE;
  state::PathValue parent_path;  // from the working-tree root, also inside links
  filter::FilterPosition parent_filter;
  std::string name;  // as the listing or the path spells it
  // The case-folded hash of `name` when the caller has it already (a
  // directory listing gives it); computed from `name` otherwise.
  std::optional<std::uint64_t> name_hash;
  ChildHint hint = ChildHint::LookUp;
  NodeId child = state::INVALID_NODE;  // with `Known`
  working_copy::PathMetadata disk;
  StageOptions options;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<StagingTally> tally;
  std::shared_ptr<TouchedSet> touched;
};

// A staged node and the state that holds it.
struct StagedNodeRef {
  // INVALID: skipped, nothing staged. 0: the root, or nothing left to name.
  NodeId node = state::INVALID_NODE;
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::Hash32 state_hash{};  // the address the state was opened from or last stored at
  filter::FilterPosition entry_filter;
  bool created = false;
  // A directory whose whole contents are new: created now, or a dirty add
  // now staged as added.
  bool new_directory = false;
};

// A reference to `node` of `state` (read through `access`).
StagedNodeRef staged_node_ref(NodeId node, const state::SharedState& state,
                              const std::shared_ptr<const state::StoreAccess>& access);

// The call's force switch: filters are not asked, missing paths are no
// error, staged nodes are staged again.
bool staging_forced();

// Engine folders and the merge and write side files.
bool is_never_staged_name(std::string_view name);

// Errors: "Failed to add a node to revision tree", "Failed to mark node as
// staged", "Failed deserializing state node block", "Failed to read the
// revision the staged tree was built on", "Failed to remove link", "storing
// node name on stage move", "Failed to determine if file is modified", "A
// name case mismatch was detected", "Unable to rename file system path {} to
// {}".
asio::awaitable<StageResult<StagedNodeRef>> stage_node_against_filesystem(EntryStageRequest request);

// Moves a working path; the provider's error gains "Unable to rename file
// system path {from} to {to}".
asio::awaitable<StageResult<void>> rename_working_path(const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                       const state::PathValue& from, const state::PathValue& to);

// A path the filter leaves out while its node (`node`, from a lookup; INVALID
// when there is none) is tracked as the other kind: only the executable bit
// of a file node follows the disk. Gives the node, or INVALID without one.
// Errors: "Failed to resolve the replaced node", "Failed to stage the
// resolved file's mode".
asio::awaitable<StageResult<StagedNodeRef>> stage_replaced_node_mode(const SharedStagingRepository& repository,
                                                                     const state::SharedState& state, NodeId node,
                                                                     const state::PathValue& full_path,
                                                                     const working_copy::PathMetadata& disk,
                                                                     std::uint16_t node_flags, StagingTally& tally,
                                                                     TouchedSet* touched);

}  // namespace vossel::stage
