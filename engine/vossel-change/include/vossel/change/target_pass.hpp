#pragma once
// The target pass of the three-way diff of branch revisions. The changes from
// the base to the source side are held in memory; the changes from the base
// to the target side stream past them, one at a time, and are never collected
// whole. For each target change the pass finds the source change at the same
// path and decides whether that source change must still be applied on the
// target, is already there, or conflicts; it recognises moves that the
// streamed diff reported as a separate deletion or addition (the node with
// the same id and file identity sits at another path on the other side); and
// it sorts every other target change into the lists the later passes need.
//
// Everything is sequential except the stream's producer, which runs as its own
// task and waits while the stream's 1,000 items are unread. States and path
// texts are shared by reference counting; node records are read under their
// blocks' read locks.

#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "vossel/change/path_order.hpp"
#include "vossel/change/rebase_change.hpp"
#include "vossel/state/diff_stream.hpp"

namespace vossel::change {

// The state diff from `from` to `to` (below `scope` when given) under the
// repository's filter, as a stream whose producer was spawned on the
// caller's executor; returns at once.
asio::awaitable<state::StateDiffStream> open_state_diff_stream(const state::SharedChangeRepository& repository,
                                                               state::SharedState from, state::SharedState to,
                                                               std::optional<PathValue> scope = std::nullopt);

// A change that only altered the stored form of unchanged content: not a
// Delete, no move (or a Keep), the file identities differ, the content hashes
// are equal and not all zero, and the executable bits agree. Both sides of
// the three-way diff drop such changes on arrival.
bool is_reference_only_change(const NodeChange& change);

// A target change that turned a file into a folder or back: its current path
// and the new kind.
struct TargetSwap {
  PathValue path;
  NodeKind kind = NodeKind::Directory;
};

struct TargetPassInputs {
  state::StateDiffStream target_stream;  // owned: dropping the pass stops its producer
  // Sorted by current display text; must outlive the pass.
  const ChangeList* source_changes = nullptr;
  // Paths the source side turned into links; must outlive the pass.
  const std::vector<PathValue>* source_link_paths = nullptr;
  state::SharedState base_state;    // the target stream's from state
  state::SharedState target_state;  // its to state
  bool force = false;
  // Added to by the pass (each path once) and handed back in the results.
  std::vector<PathValue> replaced_paths;
  std::vector<PathValue> target_link_paths;
};

struct TargetPassResults {
  ChangeList changes;             // source changes restated on the target
  ConflictList conflicts;         // in order of detection
  ChangeList target_only;         // no source change at their path, no previous path
  ChangeList target_moves;        // no source change at their path with a previous path, and detected moves
  ChangeList target_case_moves;   // case-only folder moves that met a moved source change
  std::vector<TargetSwap> target_swaps;
  MarkVector handled;             // parallel to the source changes: met by a target change
  std::vector<PathValue> replaced_paths;
  std::vector<PathValue> target_link_paths;
};

// Consumes the target stream to its end, then awaits its producer. Fails with
// the producer's error, the error of resolving the path of a node found by
// move detection, or the error of deciding two changes at the same path; the
// stream is closed (its producer awaited) before a failure is returned. A node
// that move detection cannot read means no move, not a failure.
asio::awaitable<state::StateResult<TargetPassResults>> run_target_pass(TargetPassInputs inputs);

}  // namespace vossel::change
