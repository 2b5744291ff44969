#pragma once
// Restoring one folder or link path of a staged merge to the selected
// side's state (the target): the working copy below the path is made equal
// to the target's subtree, and every path that changed is staged again from
// the target's node, so that the staged tree and the disk agree.
//
// Local work is never lost. Before anything is written, the disk below the
// path is compared with the staged subtree it should hold; an edited or
// untracked entry there refuses the restore with `LocalModifications`
// (logged at the always-written level "Resolving {} would remove the local
// changes at {}"), and nothing is touched. Files the merge itself wrote
// (staged `StagedMerge`) and its side files are not local work: the
// resolution replaces them.
//
// The paths below the restored one are staged `StagedMerge` with their
// action against the revision the staged tree was built on (`StagedAdd`,
// `StagedModify`, `StagedDelete` or none); the restored path itself takes
// the flags of the caller's options. A folder that no change named is still
// marked with those flags and counted as a folder modified.
//
// Runs on the caller's task, one change at a time, in path order (a parent
// before its children). Nothing is rolled back: a failure leaves what was
// written and staged before it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vossel/merge_resolve/local_work.hpp"
#include "vossel/merge_resolve/merge_links.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::merge_resolve {

// What every restore of one resolution shares.
struct TargetRestore {
  stage::SharedStagingRepository repository;  // its access reads all three states
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::SharedState staged;
  state::SharedState target;  // the selected side
  state::SharedState base;    // the revision the staged tree was built on
  std::shared_ptr<stage::StagingTally> tally;
  std::shared_ptr<stage::TouchedSet> touched;
  // What the restores wrote to and removed from the working copy; one block
  // for the whole resolution.
  std::shared_ptr<state::RealizeProgress> progress = std::make_shared<state::RealizeProgress>();
  // Brings link folders to a changed pin; null: a changed link fails with
  // "Link {path} cannot be realized without link services".
  const realize::LinkRealization* links = nullptr;
};

// The local-work check of `path` in `run`'s working copy, held against
// `node` of `state` (read through the repository's access).
LocalWorkCheck local_work_check_of(const TargetRestore& run, state::SharedState state, state::NodeId node,
                                   std::string path);

// `StagedAdd` when only `selected` has a node, `StagedDelete` when only
// `base` has one, `StagedModify` when both have one with another address,
// else 0.
std::uint16_t merge_action_against_base(const std::optional<state::Node>& selected,
                                        const std::optional<state::Node>& base);

// The node at `path` of `s` (not entering links); none when there is none
// or it cannot be read.
asio::awaitable<std::optional<std::pair<state::NodeId, state::Node>>> node_at_path(
    state::State& s, const state::StoreAccess& access, const std::string& path);

// The same, for a node the caller must be able to read: a path the state
// does not hold (or one naming the root) is none, any other failed lookup is
// passed on, and a node found whose block cannot be read is the error with
// `context`.
asio::awaitable<ResolveResult<std::optional<std::pair<state::NodeId, state::Node>>>> load_node_at_path(
    state::State& s, const state::StoreAccess& access, const std::string& path,
    const char* context = "Failed deserializing state node block");

// Gives `node` exactly the staged bits of `flags` (its kind and merge bits
// stay), marking its ancestors staged. Error context "Failed to mark node as
// staged".
asio::awaitable<ResolveResult<void>> set_resolved_flags(state::State& staged, const state::StoreAccess& access,
                                                        state::NodeId node, std::uint16_t flags);

// Restores `path` (whose node in the target is `target_node`) and stages it
// with `options.node_flags`. Errors: `LocalModifications`; contexts "Failed
// to resolve node path in state" (the staged node at `path` cannot be read;
// a login failure keeps its kind), "Failed to compare the replaced path
// against the file system", "Failed to calculate diff between file system
// and target state", "Unable to restore path to selected state", "Failed to
// find subnode", "Failed to mark node as staged", and staging's own.
asio::awaitable<ResolveResult<void>> restore_path_from_target_state(const TargetRestore& run, std::string path,
                                                                    state::NodeId target_node,
                                                                    stage::StageOptions options);

}  // namespace vossel::merge_resolve
