#pragma once
// Holding a merge's changes against the working copy before anything is
// written: every change, and the second (local) change of every conflict
// pair, goes through the local-edit check once, as a task of its own, and
// the flags the check leaves on the task's copy are written back into the
// caller's change. Nothing else of a caller's change is touched. A local
// edit the merge would overwrite refuses the merge here.
//
// A pass over one list keeps at most kMaxVerificationTasks tasks
// outstanding. A failing change does not stop its pass: every other change
// of the list is still checked, then the pass fails with the first error
// recorded; the second list's pass runs only after the first succeeded. A
// task that ends without a result fails with the context "task failure";
// a check's own error carries "verifying filesystem for change".
//
// For a linked repository (a mapping with a non-empty path), the changes
// are first re-expressed below the path its link exposes; changes outside
// it are not checked and keep their flags (a move out of it is checked as
// the deletion of its file there, a move into it as the addition of its
// file), and the flags of the checked ones are written back only when the
// whole check succeeded.
//
// Runs on the caller's task; the checks run on its executor and only read
// the shared moved-node index.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vossel/change/rebase_change.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/realize/local_edits.hpp"
#include "vossel/state/incoming_move_index.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::merge_start {

inline constexpr std::size_t kMaxVerificationTasks = 1001;

// What every check of one verification shares.
struct ChangeVerificationRun {
  // The moves of the first list, consulted for what a deleted folder
  // carries away; null unless a list deletes a folder.
  std::shared_ptr<const state::IncomingMoveIndex> moved;
  // Set for a cherry-pick.
  bool cherry_pick = false;
};

// One check: may add flags to `change` (the task's own copy) and decides
// whether the change is realized. A refusal is an error.
using ChangeVerifier = std::function<asio::awaitable<merge::MergeResult<realize::LocalEditDecision>>(
    state::NodeChange& change, const ChangeVerificationRun& run)>;

// The local-edit check of the working copy `context` describes (its
// `moves` is replaced by the run's moved-node index, and a cherry-pick's run
// refuses modified move sources).
ChangeVerifier local_edit_verifier(std::shared_ptr<const realize::LocalEditContext> context);

// Per list, one decision per change in list order; none for a change a
// linked repository's check left out.
struct VerificationDecisions {
  std::vector<std::optional<realize::LocalEditDecision>> changes;
  std::vector<std::optional<realize::LocalEditDecision>> conflicts;
};

// The moved-node index: the moves of `first` with a non-empty source path,
// when either list deletes a folder (a Delete whose `from` is neither file
// nor link); null otherwise.
std::shared_ptr<const state::IncomingMoveIndex> moved_node_index(std::span<state::NodeChange* const> first,
                                                                 std::span<state::NodeChange* const> second);

// The two passes over the caller's changes; writes each task's flags into
// its change as the task ends. Decisions come back in list order.
asio::awaitable<merge::MergeResult<VerificationDecisions>> verify_filesystem_for_changes(
    std::span<state::NodeChange* const> first, std::span<state::NodeChange* const> second,
    const ChangeVerifier& verify, merge::MergeKind kind);

// Where a repository sits in the merge: the link's path in the parent and
// the path the link exposes in the linked repository; both empty for the
// repository the merge runs in.
struct VerificationPlace {
  std::string link_path;
  std::string exposed_path;
};

// Verifies `changes` and the second change of every pair of `conflicts` for
// the repository at `place`. The exposed path is the caller's to resolve
// (its failure carries "resolving the path the link exposes").
asio::awaitable<merge::MergeResult<VerificationDecisions>> verify_merge_changes(state::ChangeList& changes,
                                                                                change::ConflictList& conflicts,
                                                                                const VerificationPlace& place,
                                                                                const ChangeVerifier& verify,
                                                                                merge::MergeKind kind);

}  // namespace vossel::merge_start
