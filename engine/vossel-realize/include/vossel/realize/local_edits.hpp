#pragma once
// Holding one incoming change against what the working copy really holds,
// before it is realized, so that nothing the user wrote is overwritten or
// removed silently. The check never changes the working copy: it asks the
// provider about paths, reads nodes and compares file contents. Its only
// writes are the modified-time records the modification probe may refresh
// and those it queues into the running file-system operation.
//
// The outcome for a change is a `LocalEditDecision` plus, on the change's own
// copy, the flags `LocalMode` (the local executable bit differs from the
// node's) and `HoldsContent` (the working copy already holds the content the
// change leaves). When local edits would be lost and the caller does not let
// them be kept, the check refuses with `LocalModifications` ("Local
// modifications prevent synchronization") and logs one error line. A local
// file is never given up to an incoming change of another kind: a modified or
// untracked file met by an incoming folder, and a folder holding local edits
// or untracked files met by an incoming file, are refused like a modified
// file met by an incoming file.
//
// Log lines go to "vossel_revision::fs::realize": information and warnings
// only when enabled, errors (level 5) always.
//
// Thread-safe: checks of different changes run at once; each owns its change
// copy and shares the context read-only (the move index builds itself once).

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "vossel/realize/realize_subtree.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/incoming_move_index.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::realize {

enum class LocalEditDecision : std::uint8_t {
  LeaveLocal = 0,  // do not realize; the local state stays
  Realize = 1,
  ModeOnly = 2,  // the content is right; only the executable bit must become the incoming mode's
};

enum class LocalModification : std::uint8_t { Unchanged = 0, Modified = 1, Unknown = 2 };

// What `check_path_modification` learnt about one path.
struct LocalPathCheck {
  working_copy::PathMetadata observed;
  // The node the working copy is known to hold at the path.
  std::optional<state::Node> held_node;
  // The held node is the current state's (or the change's `from` node when
  // the change starts from that very state); false: only the `from` node.
  bool held_node_is_current = false;
  LocalModification modified = LocalModification::Unknown;
  // The local executable bit differs from bit 0 of the held node's mode.
  bool mode_differs = false;
};

// Counters of the caller, raised atomically by the checks.
struct LocalEditTally {
  std::atomic<std::uint64_t> unchanged_files{0};  // unchanged local files whose change is realized
  std::atomic<std::uint64_t> modified_files{0};   // local files found modified
};

// What every check of one change list shares (read-only).
struct LocalEditContext {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // The repository's modified-time records, probe time and content
  // comparison of working files with stored nodes.
  std::shared_ptr<state_data::FileProbe> probe;
  // How records of the `from` side's repository are keyed.
  working_copy::ModifiedTimeKeyForm key_form;
  // The working copy's current state, where it is mounted and its node there.
  state::NodeMapping current;
  // Entering links during the scan of a folder; empty: links are not entered.
  state::LinkOpener open_link;
  // The whole incoming list's moves by source path; null: none consulted.
  std::shared_ptr<const state::IncomingMoveIndex> moves;
  // Handed to the folder scan as its mode byte (2: report only).
  std::uint16_t diff_mode = 2;
  // Keep local edits (decision `LeaveLocal` with a warning) instead of refusing.
  bool keep_local_edits = false;
  // Even when keeping local edits, refuse a move that carries away a
  // locally modified file.
  bool refuse_modified_move_sources = false;
  // Probe modifications by content without refreshing stored records.
  bool check_without_record_refresh = false;
  std::shared_ptr<LocalEditTally> tally = std::make_shared<LocalEditTally>();
};

// The `from` path of a change whose valid `from` node sits at another path
// than its target; none otherwise.
std::optional<state::PathValue> change_source_path_if_moved(const state::NodeChange& change);

// What the working copy holds at `path` against the node it is known to
// hold there (the current state's, else `change`'s `from` node). A local
// file is probed for modification only against a file node. Errors carry
// the contexts "Failed during internal filesystem operation", "Failed
// loading the node the current revision holds", "Failed to find node",
// "Failed to check file modification".
asio::awaitable<RealizeResult<LocalPathCheck>> check_path_modification(const LocalEditContext& context,
                                                                       const state::PathValue& path,
                                                                       const state::NodeChange& change);

// Decides how `change` may be realized over the working copy; may add
// `LocalMode` and `HoldsContent` to `change.flags` (also when it fails; the
// caller then drops the copy). Refusals are `LocalModifications`; a local
// file that cannot be read for a comparison fails with "Failed to read
// {path} to compare it against the incoming revision" instead.
asio::awaitable<RealizeResult<LocalEditDecision>> realize_change_preserving_local_edits(
    state::NodeChange& change, const LocalEditContext& context);

}  // namespace vossel::realize
