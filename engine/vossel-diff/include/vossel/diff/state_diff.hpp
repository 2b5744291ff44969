#pragma once
// The state-to-state diff: every difference between two revision states (or
// below one path of them) as a stream of `NodeChange` records.
//
// Folder pairs are compared child by child, the two child listings merged by
// name hash. A pair unchanged in content (equal addresses and modes) whose
// new node carries no staged, merge or dirty mark is not entered: equal
// addresses mean equal subtrees. A name that changed only in letter case, and
// a staged move (the new node carries 0x110, its old place is the same node
// id in the old state), are one `Move` record and never a `Delete` at the old
// place. A node replaced by one of another kind is a `Delete` then an `Add`.
// Added and deleted folders are followed by one record per node below them.
// Links whose pin changed are entered when `authorize` allows the linked
// repository (the linked trees are compared below the link's path); otherwise
// the link is reported as one node.
//
// The repository filter decides each child that has something to report (a
// child unchanged and unmarked is passed over unevaluated: nothing of it is
// held back); a held-back path is not compared and is announced as engine
// event 102. Both sides are decided by the one filter of the request. A
// stored name that is not a valid path component is never joined to a path:
// its node is skipped, logged, and announced as event 132.
//
// Tasks: folder pairs are handed to subtree tasks while the budget (the
// process-wide one of diff_budget.hpp unless the request names another) has
// a free permit, and otherwise compared in the task that found them. Every
// task sends into the one stream, so records of different subtrees
// interleave. A consumer that stops reading ends every producer with "Diff
// receiver dropped".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/state/diff_stream.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/state/subtree_expansion.hpp"

namespace vossel::diff {

// Bits of `StateDiffRequest::options`.
namespace diff_option {
// Unchanged folders are still entered when the request evaluates the view
// set and a rule of either side may apply below them.
inline constexpr std::uint8_t DescendWithinFilter = 0x01;
// A node counts as dirty also when its old side carries Dirty; an old folder
// marked DirtyAdd or StagedDelete gets a record of its own.
inline constexpr std::uint8_t OldSideDirty = 0x02;
// A child whose stored name does not hash to its listed name hash is skipped
// (and counted), and the old side's listing leaves out children whose
// ext_flags carry 0x2.
inline constexpr std::uint8_t CheckStoredNames = 0x04;
// A link whose pin changed is left to the link registry: reported, not entered.
inline constexpr std::uint8_t PinsToLinkRegistry = 0x08;
}  // namespace diff_option

struct DiffSide {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
};

// Whether the caller may read the linked repository with this id.
using LinkAuthorization = std::function<bool(const state::RepositoryId&)>;

struct DiffStatistics {
  std::uint64_t pair_diffs = 0;          // folder pairs compared
  std::uint64_t filter_evaluations = 0;  // children decided by the filter
  std::uint64_t names_skipped = 0;       // children skipped by the name checks
  std::uint64_t subtree_tasks = 0;       // folder pairs handed to tasks of their own

  DiffStatistics& operator+=(const DiffStatistics& other);
};

struct StateDiffRequest {
  DiffSide from;
  DiffSide to;
  std::optional<state::PathValue> below;  // none: the whole states
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::uint16_t filter_mode = 0;  // filter request flags (state::filter_mode)
  std::uint8_t options = 0;       // diff_option bits
  LinkAuthorization authorize;    // empty: no linked repository is entered
  state::LinkOpener open_link;    // opens a linked repository's state
  std::shared_ptr<state::SubtreeTaskBudget> budget;  // none: diff_task_budget()
};

// The entry a layer is mounted from in `state`: the root's for an empty
// `path`, else the node at `path`, read from the state that holds it (links
// on the way are crossed through `open_link`, and a linked state is opened
// through it again). Never fails: a path that is missing or crosses a linked
// state that cannot be opened gives an empty side (INVALID node).
asio::awaitable<state::NodeChangeState> open_layer_path_entry(state::SharedChangeRepository repository,
                                                              state::SharedState state, state::PathValue path,
                                                              const state::LinkOpener& open_link);

// Sends every change into `sender` and ends when all are sent. Below a path,
// each side starts at its `open_layer_path_entry`, except that a side whose
// own state cannot be read on the way to the path fails the diff instead of
// counting as empty. The first failure of any task
// is the result ("Diff receiver dropped", "Task failure", block load errors,
// "Link error" / "Failed deserializing state" for linked states met by the
// walk that cannot be opened); records already sent stay with the consumer.
asio::awaitable<state::StateResult<DiffStatistics>> diff_states_below_path(StateDiffRequest request,
                                                                           state::DiffSender sender);

// Starts the diff as the producer of a 1000-record stream.
asio::awaitable<state::StateDiffStream> start_state_diff(StateDiffRequest request);

}  // namespace vossel::diff
