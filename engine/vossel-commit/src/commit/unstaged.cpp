/*
 * Separates what is staged from what is only dirty in the tree about to be committed. A
 * depth-first walk with its own stack enters the root and dirty nodes, finishes children before
 * parents, drops unstaged additions, sends unstaged moves back to where the reference revision has
 * them and clears dirty marks. Moves that cannot go back at once wait in a list that is worked off
 * after the walk. Folders that staged nodes moved out of are staged last, when it is settled which
 * of them still exist. The result lists the returned moves with their paths, so that they can be
 * marked again later.
 */
#include "vossel/commit/unstaged.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "vossel/link/link_records.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {
namespace unstaged {

using error_set::CommitError;
using state::Node;
using state::NodeId;
using state::StoreAccess;
namespace flags = state::node_flags;

using Moves = std::vector<UnstagedMove>;

CommitError as_commit_error(state::StateErrorSet error) {
  return error_set::coerce_error_into_commit_error_set(error_set::erase_error(std::move(error)));
}

CommitError fail(state::StateErrorSet error, std::string_view context) {
  return error_set::trace_commit_error(as_commit_error(std::move(error)),
                                       error_set::Location::with_context(std::string(context)));
}

// A mask of several bits matches only when each bit is set: value 1 against bits 3 gives false,
// where a plain `value & bits` test would pass.
bool has_all(std::uint16_t value, std::uint16_t bits) { return (value & bits) == bits; }

// One entered node. `record` is a copy taken when the node was read, so marks and children changed
// during the walk do not show in it.
struct Frame {
  NodeId id = state::INVALID_NODE;
  Node record;
  // The child to read next. It follows the sibling links, and the frame is finished once it names
  // no node.
  NodeId next = state::INVALID_NODE;
  // Set by a staged child, or by a child folder that was staged because of what it holds, so the
  // mark climbs one level at a time.
  bool holds_staged = false;
  // Children to drop. They are collected here and discarded when this node finishes, so none is
  // taken out while its siblings are still being visited.
  std::vector<NodeId> discard;
};

// The parent of `record`'s node in the base state, when the base holds the
// same node (same kind and file identity) in that slot.
asio::awaitable<state::StateResult<std::optional<NodeId>>> base_parent(const StoreAccess& access,
                                                                       state::ReferenceStateCache& cache,
                                                                       const state::Hash32& base, NodeId id,
                                                                       const Node& record) {
  // A directory is asked for with kind 0, as neither a file nor a link.
  const std::uint16_t kind = record.is_file() ? flags::File : record.is_link() ? flags::Link : 0;
  // What follows the first 32 bytes of the address is the identity; it must fit these 16 bytes,
  // and a shorter one would leave zeros at the end.
  std::array<std::uint8_t, 16> identity{};
  std::copy(record.address.begin() + 32, record.address.end(), identity.begin());
  auto found = co_await state::read_matching_node_name(access, cache, base, id, kind, identity);
  if (!found) co_return std::unexpected(std::move(found).error());
  // No match is a normal result, kept apart from a failed read: callers take nullopt to mean that
  // the base does not have this node.
  if (!*found) co_return std::nullopt;
  co_return (*found)->parent;
}

// Used to keep one entry for a node: a parked move is listed during the walk and may be returned
// again later.
bool handed_back(const Moves& moves, NodeId id) {
  return std::any_of(moves.begin(), moves.end(), [id](const UnstagedMove& m) { return m.node == id; });
}

// A dropped node is not in the committed tree, so there is nothing to re-mark.
void forget(Moves& moves, NodeId id) {
  std::erase_if(moves, [id](const UnstagedMove& m) { return m.node == id; });
}

state::MarkRequest stage_request(NodeId id) { return state::MarkRequest{id, state::MarkPart{flags::Staged, false}, std::nullopt, std::nullopt}; }

UnstagedNodeKind kind_of(const Node& record) {
  if (record.is_file()) return UnstagedNodeKind::File;
  if (record.is_link()) return UnstagedNodeKind::Link;
  return UnstagedNodeKind::Directory;
}

// Marking paths dirty inside a link stores the linked working state and
// re-pins the link to it; a link whose pin is not staged goes back to the
// revision that state was built on, so the commit names only committed
// linked states.
asio::awaitable<std::expected<void, CommitError>> restore_committed_link_pin(state::State& staged,
                                                                              const StoreAccess& access, NodeId id,
                                                                              const Node& link) {
  const state::LinkedStateRef target = state::linked_state_of(link);
  StoreAccess linked_access = access;
  // The linked state lives in the target's repository, so a copy of the access is pointed there.
  // The link node itself is still found and changed through `access`.
  linked_access.repository_id = target.repository;
  auto linked = co_await state::open_state_header(linked_access, target.address);
  if (!linked) co_return std::unexpected(fail(std::move(linked).error(), "Failed to deserialize dirty linked state"));
  // When this hash equals the pin, the link already names that revision and nothing is rewritten.
  const state::Hash32 committed = state::read_state_reference_hash(**linked);
  // A linked state built on nothing has no committed pin to go back to.
  if (committed == target.address || state::is_zero_hash(committed)) co_return std::expected<void, CommitError>{};
  auto entry = co_await state::find_state_link(staged, access, target.repository, id);
  if (!entry) co_return std::unexpected(fail(std::move(entry).error(), "Failed to find link"));
  // Link id and branch are handed back as they were found, so the hash is what changes in the pin.
  auto repinned = co_await link::repin_link_node(staged, access, id, entry->link_id, committed, entry->branch);
  if (!repinned) co_return std::unexpected(fail(std::move(repinned).error(), "Failed to restore committed link pin"));
  co_return std::expected<void, CommitError>{};
}

}  // namespace unstaged
}  // namespace

// Needs `reference` to be the revision the staged tree was built on, since it decides where a move
// goes back to and which folders existed. A failure returns at once and leaves the changes made so
// far in `staged`.
asio::awaitable<std::expected<std::vector<UnstagedMove>, error_set::CommitError>> separate_unstaged_changes(
    state::State& staged, const state::StoreAccess& access, const state::Hash32& reference) {
  using namespace unstaged;
  constexpr std::string_view kRead = "Failed deserializing state block";
  constexpr std::string_view kBase = "Failed reading the revision the staged tree was built on";
  constexpr std::string_view kReturn = "Failed returning an unstaged move";
  Moves moves;
  // Moves that came back Parked or Blocked; settled after the walk, when more names may have been
  // given up.
  std::vector<NodeId> waiting;
  // Folders, by their id in the base, that a staged node is no longer in. The same folder may be
  // added several times.
  std::vector<NodeId> left_dirs;
  state::ReferenceStateCache cache;

  std::vector<Frame> stack;
  {
    auto root = co_await state::read_state_node(staged, access, state::ROOT_NODE);
    if (!root) co_return std::unexpected(fail(std::move(root).error(), kRead));
    // The root is entered whatever its marks; any other node gets a frame only when it is dirty.
    stack.push_back(Frame{state::ROOT_NODE, *root, root->child, false, {}});
  }
  while (!stack.empty()) {
    // A reference into the vector: pushing a child's frame can move the storage, so `top` must not
    // be used after the push.
    Frame& top = stack.back();
    if (!state::is_no_node(top.next)) {
      const NodeId child = top.next;
      auto record = co_await state::read_state_node(staged, access, child);
      if (!record) co_return std::unexpected(fail(std::move(record).error(), kRead));
      // Moves on before the child is entered, because the loop comes back to this frame only once
      // the child's whole subtree is finished.
      top.next = record->sibling;
      if (record->flags & flags::Staged) {
        top.holds_staged = true;
        // A staged node that is not entered is never finished, so the folder
        // it moved out of is looked up as it is met.
        if (!(record->flags & flags::Dirty)) {
          auto old_parent = co_await base_parent(access, cache, reference, child, *record);
          if (!old_parent) co_return std::unexpected(fail(std::move(old_parent).error(), kBase));
          // For example, a staged file now under folder 7 that the base had under folder 4 adds 4.
          // No match, a base parent of 0 or an unchanged parent adds nothing.
          if (*old_parent && **old_parent != 0 && **old_parent != record->parent) left_dirs.push_back(**old_parent);
        }
      }
      if (record->flags & flags::Dirty) {
        // A file or link has no children to walk, so its frame finishes on the next turn of the
        // loop.
        const NodeId first = record->is_directory() ? record->child : state::INVALID_NODE;
        stack.push_back(Frame{child, *record, first, false, {}});
      }
      continue;
    }
    // All children are done. The frame is moved out before the pop, so that the back of the stack
    // is the parent from here on.
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const NodeId id = frame.id;
    const Node& n = frame.record;
    const bool is_root = id == state::ROOT_NODE;
    const bool is_staged = (n.flags & flags::Staged) != 0;
    // Null only for the root, which is why each branch below that writes to `parent` without a
    // test first rules the root out.
    Frame* parent = stack.empty() ? nullptr : &stack.back();

    // Dropped children go first, so that the emptiness test at the end of this turn sees only what
    // is left.
    for (NodeId gone : frame.discard) {
      auto discarded = co_await state::discard_state_node(staged, access, gone, state::DiscardOptions{});
      if (!discarded) co_return std::unexpected(fail(std::move(discarded).error(), "Failed discarding dirty node"));
    }
    // Entered nodes are looked up only now, since `holds_staged` is complete only after the
    // children: a folder that is about to be staged for its contents counts as well.
    if ((is_staged || frame.holds_staged) && !is_root) {
      auto old_parent = co_await base_parent(access, cache, reference, id, n);
      if (!old_parent) co_return std::unexpected(fail(std::move(old_parent).error(), kBase));
      if (*old_parent && **old_parent != 0 && **old_parent != n.parent) left_dirs.push_back(**old_parent);
    }
    // With a file staged in a/b and neither folder marked, b is staged when it finishes and sets
    // the flag on a, which is then staged in its turn.
    if (frame.holds_staged && !is_staged && !is_root) {
      auto marked = co_await state::mark_node_and_ancestors(staged, access, stage_request(id));
      if (!marked) co_return std::unexpected(fail(std::move(marked).error(), "Failed staging a directory that holds a staged node"));
      // The parent read this node before it was staged; without this it
      // would take itself for an unstaged addition and drop the staged file.
      if (parent) parent->holds_staged = true;
    }
    // Neither the node nor anything met below it is staged, so its addition or move is no part of
    // this commit.
    if (!is_staged && !frame.holds_staged && !is_root) {
      if (has_all(n.flags, flags::DirtyAdd)) {
        parent->discard.push_back(id);
        continue;  // the node leaves the tree; its marks go with it
      }
      if (has_all(n.flags, flags::DirtyMove)) {
        auto back = co_await state::return_dirty_move(staged, access, reference, id, true);
        if (!back) co_return std::unexpected(fail(std::move(back).error(), kReturn));
        switch (back->outcome) {
          case state::DirtyMoveReturn::Returned:
            if (back->path) moves.push_back(UnstagedMove{std::make_shared<const state::PathValue>(std::move(*back->path)), id, kind_of(n)});
            break;
          case state::DirtyMoveReturn::Parked:
            // Parked under a temporary name until the holder of its own name
            // gives it up; the commit refuses a node left parked. The path is
            // kept now: a later return would only see the temporary name.
            if (back->path) moves.push_back(UnstagedMove{std::make_shared<const state::PathValue>(std::move(*back->path)), id, kind_of(n)});
            waiting.push_back(id);
            break;
          // No path is recorded yet; it is taken from the later pass that returns the node.
          case state::DirtyMoveReturn::Blocked:
            waiting.push_back(id);
            break;
          // Treated like an unstaged addition: the parent drops the node. This `continue` goes to
          // the next turn of the walk, past the clearing of marks.
          case state::DirtyMoveReturn::Discarded:
            parent->discard.push_back(id);
            continue;
          case state::DirtyMoveReturn::Unchanged:
            break;
        }
      }
    }
    // Staged and unstaged nodes both come through here if they stay in the tree. The test reads
    // the marks as they were when the node was entered.
    if (n.flags & flags::Dirty) {
      // A staged link keeps its pin, because that pin is the change being committed.
      if (n.is_link() && !is_staged) {
        auto restored = co_await restore_committed_link_pin(staged, access, id, n);
        if (!restored) co_return std::unexpected(std::move(restored).error());
      }
      auto block = co_await state::get_state_node_block(staged, access, state::block_index_of(id));
      if (!block) co_return std::unexpected(fail(std::move(block).error(), kRead));
      state::clear_node_status_bits(staged, *block, id, state::ClearMarks::Dirty);
    }
    if (n.is_directory() && !is_staged && !frame.holds_staged && !is_root) {
      // Re-read: discards above may have emptied it.
      auto now = co_await state::read_state_node(staged, access, id);
      if (!now) co_return std::unexpected(fail(std::move(now).error(), kRead));
      if (state::is_no_node(now->child)) {
        auto there = co_await base_parent(access, cache, reference, id, n);
        if (!there) co_return std::unexpected(fail(std::move(there).error(), kBase));
        // An emptied folder stays if the base has it and goes otherwise. This can climb, as the
        // parent discards it before testing whether it is empty itself.
        if (!*there) parent->discard.push_back(id);
      }
    }
  }

  // Moves that waited for another return: each pass returns or drops one.
  while (!waiting.empty()) {
    bool progress = false;
    bool restart = false;
    // Goes backwards so that an erase leaves the indices still to come in place: with three
    // waiting, erasing index 2 leaves 1 and 0 to be tried.
    for (std::size_t i = waiting.size(); i-- > 0 && !restart;) {
      const NodeId id = waiting[i];
      auto back = co_await state::return_dirty_move(staged, access, reference, id, true);
      if (!back) co_return std::unexpected(fail(std::move(back).error(), kReturn));
      switch (back->outcome) {
        case state::DirtyMoveReturn::Blocked:
        case state::DirtyMoveReturn::Parked:
          break;
        case state::DirtyMoveReturn::Discarded: {
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          // The walk is over, so there is no parent frame to leave the node to, and it is
          // discarded on the spot.
          auto gone = co_await state::discard_unstaged_move(staged, access, id);
          if (!gone) co_return std::unexpected(as_commit_error(std::move(gone).error()));
          forget(moves, id);
          // Ends the pass. The outer loop begins a new one over what still waits, as the dropped
          // node may have held a name another needs.
          restart = true;
          break;
        }
        // Returned and Unchanged both end the wait. A node that was parked is already listed with
        // its real path and is not added again.
        default: {
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          progress = true;
          if (back->path && !handed_back(moves, id)) {
            auto record = co_await state::read_state_node(staged, access, id);
            if (!record) co_return std::unexpected(fail(std::move(record).error(), kRead));
            moves.push_back(UnstagedMove{std::make_shared<const state::PathValue>(std::move(*back->path)), id, kind_of(*record)});
          }
          break;
        }
      }
    }
    if (restart || progress) continue;
    // A whole pass settled nothing, as when two moves wait for each other's name. Dropping the
    // last one breaks the tie; each round thus shortens the list and the loop must end.
    const NodeId last = waiting.back();
    waiting.pop_back();
    auto gone = co_await state::discard_unstaged_move(staged, access, last);
    if (!gone) co_return std::unexpected(as_commit_error(std::move(gone).error()));
    forget(moves, last);
  }

  // `unique` removes only equal neighbours, so the ids are sorted first: 9, 4, 9 becomes 4, 9, and
  // each folder is marked once.
  std::sort(left_dirs.begin(), left_dirs.end());
  left_dirs.erase(std::unique(left_dirs.begin(), left_dirs.end()), left_dirs.end());
  for (NodeId dir : left_dirs) {
    auto record = co_await state::read_state_node(staged, access, dir);
    if (!record) co_return std::unexpected(fail(std::move(record).error(), "Failed reading a directory a staged node left"));
    // The returns and drops above may have removed the folder; there is then nothing left to
    // stage.
    if (record->is_discarded()) continue;
    auto marked = co_await state::mark_node_and_ancestors(staged, access, stage_request(dir));
    if (!marked) co_return std::unexpected(fail(std::move(marked).error(), "Failed staging a directory a staged node left"));
  }
  co_return moves;
}

}  // namespace vossel::commit
