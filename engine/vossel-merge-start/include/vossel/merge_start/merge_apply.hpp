#pragma once
// Merging one repository: the three-way step that collects what the merged
// branch changed against the common base (changes, conflict pairs, grafts),
// and the application that stages and realizes it on top of the target
// state, records the merge's parents, kind and metadata in the staged state,
// stores it and points the staged anchor at it.
//
// Everything runs on the caller's task, inside one working-copy file-system
// operation that is always finished; the caller holds the write token.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/change/rebase_change.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/merge_start/merge_verify.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::merge_start {

using merge::MergeKind;
using merge::MergeResult;
using error_set::MergeError;
using state::Hash32;
using BranchId = std::array<std::uint8_t, 16>;

inline constexpr const char* kMergeLogTarget = "vossel_revision::branch::merge";

// Engine events of the application.
inline constexpr std::uint32_t kMergeStartedEvent = 44;
inline constexpr std::uint32_t kMergeStagedEvent = 45;
inline constexpr std::uint32_t kMergeConflictEvent = 29;
inline constexpr std::uint32_t kMergeWorkingCopyEvent = 180;  // storage::RealizeProgressEvent

struct MergeStartedEventData {
  BranchId source_branch{};
  Hash32 source_revision{};
  std::uint64_t source_revision_number = 0;
};
// Event 45's block: the realization's counters in the order of event 180 (files
// realized, files total, deletions realized, deletions total, merges
// resolved, merges conflicted, bytes realized, bytes total), and whether its
// producer sent its last item.
struct MergeProgressCounters {
  std::array<std::uint64_t, 8> counters{};
  std::uint8_t flag = 0;
};
struct MergeStagedEventData {
  MergeProgressCounters progress;
  Hash32 staged{};
  std::uint8_t conflicts = 0;
};
struct MergeConflictEventData {
  std::string path;
};

// The three-way step's result.
struct MergeChangeSet {
  state::ChangeList changes;       // apply without conflict; no grafts
  change::ConflictList conflicts;  // sorted by the second change's naming path
  state::ChangeList grafts;        // action Graft
  Hash32 base{};
  Hash32 source{};
  Hash32 target{};
  Hash32 source_revision{};
  BranchId source_branch{};
  BranchId target_branch{};
  std::uint64_t source_revision_number = 0;
};

struct Diff3Request {
  branch::RepositoryHandle handle;  // its access reads the states
  Hash32 source_revision{};
  Hash32 target_revision{};
  BranchId source_branch{};
  BranchId target_branch{};
  // Keep only what belongs to the repository itself.
  bool own_repository = true;
};

// The naming path of a change: `from` for a Delete, else `to`.
std::string_view naming_path(const state::NodeChange& change);

// A linked repository whose link exposes its folder `exposed` only: the
// change as it lands in the link's folder (its paths relative to the
// folder), or none when the folder does not show it. A move across the
// folder's edge is the add or the delete the folder sees; a change of the
// exposed folder itself is none, the link folder being the parent's.
asio::awaitable<std::optional<state::NodeChange>> change_in_link_folder(const state::NodeChange& change,
                                                                        const state::PathValue& exposed);

// Sorts pairs by the naming path of their second change, byte by byte, a
// prefix first.
void sort_conflict_pairs(change::ConflictList& conflicts);

// Resolves the diff base and runs the three-way diff. Logs "Branch diff
// found {} changes and {} conflicts" (counts before filtering). Errors: the
// base resolution's and the diff's, context "running diff3 for merge".
asio::awaitable<MergeResult<MergeChangeSet>> run_diff3_merge_step(const Diff3Request& request);

struct MergeApplication {
  const repository::Repository* repository = nullptr;  // required
  MergeChangeSet set;
  // Base id = source, merge source id = target (a branch merged with itself).
  bool source_first = false;
  MergeKind kind = MergeKind::Merge;
  // Inherited revision metadata keys of the source revision ("*" all).
  std::vector<std::string> inherit_metadata;
  // Where the repository's files sit in the working copy: empty for the
  // repository the merge runs in.
  VerificationPlace place;
  // Links whose repositories the merge across links merged in their
  // folders: their pins are carried apart, so the change set's changes of
  // these link nodes are left out.
  std::vector<std::string> links_merged_apart;
  // False: the staged state is stored but the staged anchor is left to the
  // caller, which finishes the state first.
  bool anchor_staged = true;
  // Only the checks against the working copy, with their refusals: nothing
  // is written or stored, and the outcome is empty.
  bool verify_only = false;
};

struct MergeOutcome {
  state::SharedState staged;
  Hash32 staged_id{};
  std::shared_ptr<const state::ChangeList> changes;
  std::shared_ptr<const change::ConflictList> conflicts;
  std::shared_ptr<state::RealizeProgress> progress;
  // Per conflict pair, where the working copy holds it (empty: nowhere).
  // Set only for a linked repository whose link shows one folder of it;
  // otherwise every pair lies at its own path below the link.
  std::vector<std::string> conflict_places;
  bool conflicts_remain = false;
};

// Stages and realizes the change set (no events). A kind above 3 is refused
// ("Invalid merge type"), as is None.
//
// A change that adds a link, or re-pins or re-mounts one of the same linked
// repository at the same path, brings the link folder to the new pin as a
// link synchronisation does: before anything is written the folder's files
// are verified against the working copy (a local edit they would overwrite
// refuses with `LocalModifications`, context "checking link folders against
// the working copy"), and the link nodes are realized after the other
// changes, their folders synced and the nodes staged with their new pins and
// link list entries ("realizing link changes"). A link that replaces a file,
// a folder or another repository's link, or moves, is refused before
// anything is written (`NotSupported`: "merging the change of the link at
// {path} into the working copy: ..."). Outside a dry run a conflict on a link
// is refused likewise, with the pin comparison's text ("Link pin conflict at
// {path} ({reason}): this branch pins {pin}, the merged branch pins {pin}.
// ...", context "comparing link pins with the merged branch") or, when the
// comparison sees none, "Link pin conflict at {path}: both branches changed
// the link. ...".
//
// A linked repository whose link exposes one folder of it (`place`) is
// staged whole at its own paths, but its working copy, the link's folder,
// gets only what lands in that folder, at the folder's paths: a move across
// the folder's edge is written as the add or delete the folder sees, and
// the folder itself is left to the parent. A conflict with either side
// outside the folder is logged ("Conflict at {} is outside what the link at
// {} exposes, not realized"), not written, and staged as an open conflict;
// the others are written at the folder's paths. Such a repository's merge
// that changes a link node inside it is refused before anything is written
// (`NotSupported`: "merging inside the linked repository at {link}, whose
// link exposes only {folder}: the merge changes the link at {path}").
//
// Contexts: "deserializing diff source state", "deserializing diff target
// state", "deserializing diff base state", "deserializing target state for
// staging", "Failed to start filesystem operation", "checking incoming link
// source paths", "realizing non-conflict changes", "realizing conflict
// changes", "Failed to finish filesystem operation", "serializing staged
// state", "storing staged anchor". The dry run stores the staged state but
// leaves the anchor and every link folder. The modified times of the files
// the merge wrote are not recorded.
asio::awaitable<MergeResult<MergeOutcome>> stage_merge_result(const MergeApplication& application);

// Refuses two incoming links into one repository whose exposed paths differ
// but overlap: "incoming source path {} overlaps incoming source path {} in
// the same repository" (the later path first; the empty path shown as "/").
// Deletes and changes without a node are skipped.
asio::awaitable<MergeResult<void>> check_incoming_link_sources(const state::ChangeList& changes,
                                                               const state::LinkOpener& open_link);

// Sends 44, stages (parent order: source first when both branches are one),
// sends 45, then 29 for every conflict left unresolved that the working
// copy holds, named by its path there.
asio::awaitable<MergeResult<MergeOutcome>> apply_merge_to_repository(MergeApplication application);

// The checks of `application` against the working copy alone (as with
// `verify_only`); no event.
asio::awaitable<MergeResult<void>> verify_merge_against_working_copy(MergeApplication application);

}  // namespace vossel::merge_start
