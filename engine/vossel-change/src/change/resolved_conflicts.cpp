// The history walks behind the merged-conflict check. Revision numbers grow
// along every line, so a walk that falls to the branch point's number has
// left the part of history where the two branches differ and can stop.

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/change/resolved_conflicts.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::change {
namespace {

using state::Hash32;
using state::NodeChange;
using state::NodeChangeState;
using state::SharedState;
using state::StateResult;

void info(const std::string& line) { VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, line); }
void error(const std::string& line) { VOSSEL_LOG(base::kLogError, kRevisionLogTarget, line); }

std::string hex(std::span<const std::uint8_t> bytes) { return state::hex_lower(bytes); }
std::string num(std::uint64_t n) { return std::to_string(n); }

const NodeChangeState& current_side(const NodeChange& change) { return change.content_side(); }
std::string current_path(const NodeChange& change) {
  return std::string(path::path_ref_as_str(current_side(change).mapping.path));
}

// The store access a side's states are read through; a side without a
// repository borrows the other side's.
const state::StoreAccess* access_of(const NodeChangeState& side, const NodeChangeState& other) {
  if (side.mapping.repository && side.mapping.repository->access) return side.mapping.repository->access.get();
  if (other.mapping.repository && other.mapping.repository->access) return other.mapping.repository->access.get();
  return nullptr;
}

// The state comes from the new side of the change whichever side is named for loading; the two
// side arguments just set which repository is tried first for store access. On success neither the
// state nor the access pointer is null.
StateResult<std::pair<SharedState, const state::StoreAccess*>> to_side(const NodeChange& change,
                                                                      const NodeChangeState& loading_side,
                                                                      const NodeChangeState& other_side) {
  const auto* access = access_of(loading_side, other_side);
  if (!change.to.mapping.state || !access) return std::unexpected(state::internal_error("change side without a state"));
  return std::pair{change.to.mapping.state, access};
}

asio::awaitable<StateResult<SharedState>> open_first_parent(const state::StoreAccess& access, state::State& current) {
  co_return co_await state::open_state_header(access, current.header().base_state);
}

// The node the path names in `state`, or nothing (a failed lookup included).
asio::awaitable<std::optional<state::NodeRef>> lookup(state::State& state, const state::StoreAccess& access,
                                                      const std::string& path) {
  static const state::LinkOpener kNoLinks;
  auto found = co_await state::find_node_by_path(state, access, path, kNoLinks);
  if (!found) co_return std::nullopt;
  co_return *found;
}

// The node's file-history entry; a block that was never stored holds none.
asio::awaitable<StateResult<state::NodeFileMetadata>> history_entry(state::State& state,
                                                                    const state::StoreAccess& access,
                                                                    state::NodeId node) {
  auto block = co_await state::fetch_file_metadata_block(state, access, state::block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  // The read has two layers: the outer test catches a failed fetch, this one a block that is
  // absent, which is not an error.
  if (!*block) co_return state::NodeFileMetadata{};
  co_return state::read_node_file_metadata(**block, state::slot_of(node));
}

// A plain add is where a node's own history begins, so the walk below has nothing older to look
// for. An add that came in through a merge does not end it, as the other parent may be the
// revision wanted.
bool added_without_merge(std::uint16_t action, std::uint16_t flags) {
  return action == state::change_action::Add && (flags & state::change_flags::Merge) == 0;
}

// Handles a source change whose new side has no node. It goes from the change's state through
// first parents to the newest revision that still holds the path; the child just visited is then
// the one that dropped it. If 12 and 11 lack the path and 10 has it, the answer is 11. If nothing
// turns up, the branch point's revision is the answer.
asio::awaitable<StateResult<RevisionRef>> last_modified_by_parents(const NodeChange& source_change,
                                                                   const state::SharedState& branch_point,
                                                                   const std::string& path) {
  info("Find last modified revision without to state, iterate revisions");
  auto side = to_side(source_change, source_change.from, source_change.to);
  if (!side) co_return std::unexpected(std::move(side).error());
  const auto& access = *side->second;
  const RevisionRef base = state_revision(*branch_point);
  auto stop = [&] {
    info("Did not find node " + path + " last modified, using branch point revision " + hex(base.id) + " - " +
         num(base.number));
    return base;
  };
  SharedState current = side->first;
  // Starts equal to current, so a path found in the very first revision yields that revision
  // itself.
  SharedState previous = current;
  for (;;) {
    const RevisionRef here = state_revision(*current);
    // Strictly less, so a revision with the branch point's own number is still searched. With the
    // branch point at 8 and the path dropped in 9, the path is found in 8 and 9 is returned.
    if (here.number < base.number) co_return stop();
    if (auto found = co_await lookup(*current, access, path)) {
      info("Found " + path + " existing in revision " + hex(here.id) + " - " + num(here.number));
      if (!state::is_no_node(found->node)) {
        const RevisionRef gone = state_revision(*previous);
        info("Last modified " + path + " in parent revision " + hex(gone.id) + " - " + num(gone.number));
        co_return gone;
      }
    }
    // A zero parent hash marks the start of history, so the walk ends before trying to open it.
    if (state::is_zero_hash(current->header().base_state)) co_return stop();
    auto parent = co_await open_first_parent(access, *current);
    if (!parent) co_return std::unexpected(std::move(parent).error());
    // The child must be saved before current is replaced, since it is the answer if the parent
    // holds the path.
    previous = std::move(current);
    current = std::move(*parent);
  }
}

// The merged-revision history walk from `node` in `current`.
asio::awaitable<StateResult<std::optional<RevisionRef>>> walk_merged_history(
    SharedState current, state::NodeId node, const state::StoreAccess& access, const BranchId& source_branch,
    const BranchId& target_branch, const RevisionRef& base, const std::string& path) {
  // The file-history entry is not consulted for an add made in the starting revision itself, so
  // its delta is checked once before the loop. A failure here is returned as an error, while
  // failures inside the loop are logged and treated as nothing found or passed over.
  auto change = co_await find_node_change_in_state(*current, access, node);
  if (!change) co_return std::unexpected(std::move(change).error());
  if (*change && added_without_merge((*change)->action, (*change)->flags)) co_return std::nullopt;
  for (;;) {
    const RevisionRef here = state_revision(*current);
    // Here the branch point's own number already ends the walk, as revisions up to it are shared
    // by both branches.
    if (here.number <= base.number || state::is_no_node(node)) co_return std::nullopt;
    auto entry = co_await history_entry(*current, access, node);
    if (!entry) {
      error("Failed to deserialize file metadata block when walking source branch file history");
      co_return std::nullopt;
    }
    // Slot 0 is the step back along this node's own line and slot 1 the other parent, zero when
    // the entry is no merge. Both references point into the entry, which lives until the end of
    // the turn.
    const Hash32& step = entry->revision[0];
    const Hash32& other = entry->revision[1];
    if (!state::is_zero_hash(other)) {
      info(path + " branch " + hex(target_branch) + " revision " + hex(here.id) + " node " + num(node) +
           " history is a merge, " + state::node_file_metadata_debug(*entry) + " check if other parent " + hex(other) +
           " is from branch " + hex(source_branch));
      // An other parent that cannot be opened, or whose branch cannot be read, is logged and
      // skipped. The walk then goes on along slot 0, just as after a merge from some third branch.
      auto opened = co_await state::open_state_header(access, other);
      if (opened) {
        const RevisionRef merged = state_revision(**opened);
        auto branch = co_await load_state_branch_id(**opened, access);
        if (!branch) {
          error("Failed to deserialize other parent state metadata");
        } else if (*branch == source_branch) {
          info(path + " revision merged from branch " + hex(source_branch) + " revision " + hex(merged.id) + " -> " +
               num(merged.number));
          // Returns the source-side revision that was merged, not the target revision that made
          // the merge, so its number can be compared with the source's last change.
          co_return merged;
        } else {
          info(path + " revision " + hex(merged.id) + " -> " + num(merged.number) + " is NOT a merge from branch " +
               hex(source_branch));
        }
      } else {
        error("Failed to deserialize other parent state " + hex(other));
      }
    } else {
      info(path + " revision " + num(here.number) + " node history " + state::node_file_metadata_debug(*entry) +
           " is not a merge, continue search in branch node history " + hex(step));
    }
    // Checked after the merge test, so that a merge recorded in the same entry is not missed.
    if (added_without_merge(entry->action[0], entry->flags[0])) co_return std::nullopt;
    auto next = co_await state::open_state_header(access, step);
    if (!next) {
      error("Failed to deserialize state when walking source branch file history");
      co_return std::nullopt;
    }
    const RevisionRef there = state_revision(**next);
    // Less than, where the test at the loop's top uses less or equal: a step that lands exactly on
    // the base number passes here and ends on the next turn.
    if (there.number < base.number) {
      info(path + " stop iterating revisions, reached revision " + num(there.number) +
           " < branch point modified revision " + num(base.number));
      co_return std::nullopt;
    }
    info(path + " step to revision " + num(there.number) + " -> " + hex(there.id));
    // The entry names the node by its id in the older revision, so state and node must advance
    // together. The entry is a local value and stays readable after the state is replaced.
    current = std::move(*next);
    node = entry->node[0];
  }
}

}  // namespace

asio::awaitable<StateResult<RevisionRef>> find_last_modified_source_revision(const NodeChange& source_change,
                                                                             const SharedState& branch_point) {
  const std::string path = current_path(source_change);
  // Without a node on the new side there is no file history to read, so the parents are searched
  // by path.
  if (state::is_no_node(source_change.to.mapping.node))
    co_return co_await last_modified_by_parents(source_change, branch_point, path);

  auto side = to_side(source_change, source_change.to, source_change.from);
  if (!side) co_return std::unexpected(std::move(side).error());
  // This reference is kept alive by the pair above, which holds the shared state in the coroutine
  // frame across the awaits.
  state::State& head_state = *side->first;
  const auto& access = *side->second;
  const state::NodeId node = source_change.to.mapping.node;
  const RevisionRef head = state_revision(head_state);

  auto changed = co_await find_node_change_in_state(head_state, access, node);
  // A failed delta read is handled like no change in this revision, and the file history decides.
  if (changed && *changed) {
    info(path + " found last modified revision " + hex(head.id) + " -> " + num(head.number) + " (HEAD)");
    co_return head;
  }
  info(path + " not modified in HEAD, walk file history");
  auto entry = co_await history_entry(head_state, access, node);
  if (!entry) {
    error("Failed to deserialize file metadata block when searching history for " + path);
    // Falling back to the head gives the highest number on this line. The later comparison with
    // the merged revision then leans towards unmerged, so a failed read does not make the source
    // look older than it may be.
    co_return head;
  }
  info(path + " node history " + state::node_file_metadata_debug(*entry));
  // A node not touched in the head carries its latest change in slot 0, so one step is enough and
  // no loop is needed.
  auto opened = co_await state::open_state_header(access, entry->revision[0]);
  if (!opened) {
    error("Failed to deserialize last modified state when searching history for " + path);
    co_return head;
  }
  const RevisionRef last = state_revision(**opened);
  info(path + " found last modified revision " + num(last.number) + " -> " + hex(last.id));
  co_return last;
}

// Takes the target's change and looks for the newest source revision that reached it. With a node
// on the new side, its file history is walked directly. Otherwise first parents are searched for a
// revision that still has the path, and the history walk starts from there.
asio::awaitable<StateResult<std::optional<RevisionRef>>> find_last_merged_source_revision(
    const NodeChange& target_change, const BranchId& source_branch, const BranchId& target_branch,
    const SharedState& branch_point) {
  const std::string path = current_path(target_change);
  const RevisionRef base = state_revision(*branch_point);
  auto side = to_side(target_change, target_change.to, target_change.from);
  if (!side) co_return std::unexpected(std::move(side).error());
  const auto& access = *side->second;
  if (!state::is_no_node(target_change.to.mapping.node))
    co_return co_await walk_merged_history(side->first, target_change.to.mapping.node, access, source_branch,
                                           target_branch, base, path);

  info("Find last merged revision without to state, iterate revisions");
  SharedState current = side->first;
  SharedState previous = current;
  for (;;) {
    const RevisionRef here = state_revision(*current);
    if (auto found = co_await lookup(*current, access, path)) {
      info("Found " + path + " existing in revision " + hex(here.id) + " - " + num(here.number) + " for last merged");
      if (!state::is_no_node(found->node)) {
        const RevisionRef start = state_revision(*previous);
        info("Using " + path + " parent revision " + hex(start.id) + " - " + num(start.number) +
             " as last merged start revision");
        co_return co_await walk_merged_history(previous, found->node, access, source_branch, target_branch, base, path);
      }
    }
    // Tested after the lookup, so the revision at the branch point's number is searched too, but
    // its parent is not opened. With the base at 8, the walk looks in 8 and then stops.
    if (base.number >= here.number) {
      info("Did not find node " + path + " last modified, no merged revision");
      co_return std::nullopt;
    }
    info("Node " + path + " not present in revision " + hex(here.id) + " - " + num(here.number) +
         " for last merged start, move to parent");
    auto parent = co_await open_first_parent(access, *current);
    if (!parent) co_return std::unexpected(std::move(parent).error());
    // Same order as in the parent walk above: save the child, then replace current.
    previous = std::move(current);
    current = std::move(*parent);
  }
}

// Tells whether the target already contains the source's latest change to the path. It compares
// two revisions of the source line, the one that last modified the path and the one last merged
// into the target, which works because numbers grow along a line. Read errors that the two
// searches pass up are returned rather than answered with false.
asio::awaitable<StateResult<bool>> check_source_change_merged(const BranchId& source_branch,
                                                              const BranchId& target_branch,
                                                              const SharedState& branch_point,
                                                              const NodeChange& source_change,
                                                              const NodeChange& target_change) {
  const std::string path = current_path(source_change);
  info(path + " find last modified source revision");
  auto last = co_await find_last_modified_source_revision(source_change, branch_point);
  if (!last) co_return std::unexpected(std::move(last).error());
  info(path + " last modified source " + hex(source_branch) + " revision " + hex(last->id) + " -> " +
       num(last->number));
  info(path + " find last merged source " + hex(source_branch) + " -> target " + hex(target_branch) + " revision");
  auto merged = co_await find_last_merged_source_revision(target_change, source_branch, target_branch, branch_point);
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // An empty result is a regular answer, not an error: the target took nothing from the source for
  // this path, so the change is unmerged.
  if (!*merged) {
    info("Final change merge check for " + path + " is UNMERGED - no merged revision found");
    co_return false;
  }
  const RevisionRef& m = **merged;
  info(path + " last merged from source " + hex(source_branch) + " into target " + hex(target_branch) + " revision " +
       hex(m.id) + " -> " + num(m.number));
  // Equality counts as merged, since the merge took in that very revision. A change in 14 with 15
  // merged is covered, as is 15 with 15; a change in 16 is not.
  if (last->number <= m.number) {
    info("Final change check for " + path + " is MERGED - last source merged revision " + num(m.number) +
         ", last source modified revision " + num(last->number));
    co_return true;
  }
  info("Final change merge check for " + path + " is UNMERGED - last source merged revision " + num(m.number) +
       ", last source modified revision " + num(last->number));
  co_return false;
}

// Runs the same check twice with the branches and changes swapped. All arguments are values, so
// the coroutine owns them across its suspensions and does not depend on the caller's objects. The
// second check starts after the first has succeeded.
asio::awaitable<StateResult<ConflictMergeAnswers>> check_conflict_merged_both_ways(
    BranchId first_branch, BranchId second_branch, SharedState branch_point, std::size_t position,
    NodeChange first_change, NodeChange second_change) {
  auto first = co_await check_source_change_merged(first_branch, second_branch, branch_point, first_change,
                                                   second_change);
  if (!first) co_return std::unexpected(std::move(first).error());
  auto second = co_await check_source_change_merged(second_branch, first_branch, branch_point, second_change,
                                                    first_change);
  if (!second) co_return std::unexpected(std::move(second).error());
  // The answers go in swapped: first whether the second branch's change reached the first branch,
  // then the reverse. The position is passed through untouched, so the caller can match the result
  // to its conflict.
  co_return ConflictMergeAnswers{position, *second, *first};
}

}  // namespace vossel::change
