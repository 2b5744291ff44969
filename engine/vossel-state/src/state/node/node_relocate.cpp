/*
 * Moves nodes between directories and renames them in place. relocate_node checks its arguments,
 * then finds the link that names the node without locks, locks the blocks, verifies the links and
 * edits them, or starts over if something changed. A move within the same parent goes through
 * rename_under_locks, which rename_node uses as well. plan_unlink remembers failed searches
 * between attempts, so that lasting damage is told from a passing race. Attempts are limited, and
 * running out of them ends in an error.
 */
#include <algorithm>
#include <string>

#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Holds a view, so the caller's text must stay alive until the move or rename has finished.
struct NewName {
  std::string_view text;
  std::uint64_t hash = 0;
};

// An absent name is a valid result and means that the old one stays; a name that fails validation
// is an error.
StateResult<std::optional<NewName>> check_new_name(std::optional<std::string_view> name) {
  if (!name) return std::optional<NewName>{};
  if (auto valid = validate_new_node_name(*name); !valid)
    return std::unexpected(
        StateErrorSet::make(error_set::InvalidArguments{"new name is not storable: " + valid.error().display()}));
  return std::optional<NewName>{NewName{*name, hash_node_name(*name)}};
}

// Stores `name` for record `n` of a locked block: over the old bytes when it
// fits and the old name is not the store's last one (that one is appended
// after, as readers of the store expect), else appended; either way bytes no
// name uses are flagged for the next compaction.
StateResult<void> store_node_name_locked(NodeBlockContent& content, Node& n, std::string_view name) {
  auto& names = content.names;
  // Summed in 64 bits so that two 32-bit values cannot wrap. The strict comparison excludes the
  // last name: in a store of 20 bytes, offset 12 with length 5 ends at 17 and may be overwritten,
  // while offset 15 with length 5 ends at 20 and may not.
  const bool old_in_table = std::uint64_t{n.name_offset} + n.name_length < names.size();
  if (old_in_table && name.size() <= n.name_length) {
    std::copy(name.begin(), name.end(), names.begin() + n.name_offset);
    // A shorter name leaves the tail of the old one unused: 5 bytes written over 8 leave 3.
    if (name.size() < n.name_length) content.image.set_flags_word(content.image.flags_word() | kBlockFlagNameGarbage);
    n.name_length = static_cast<std::uint32_t>(name.size());
    return {};
  }
  const std::size_t grown = names.size() + name.size();
  // Tested before anything is changed, so after a failure the callers can unlock the block as
  // unchanged.
  if (grown > NODE_NAME_MAX_SIZE)
    return std::unexpected(StateErrorSet::make(error_set::InvalidArguments{
        "node name store would grow to " + std::to_string(grown) + " bytes, exceeds NODE_NAME_MAX_SIZE " +
        std::to_string(NODE_NAME_MAX_SIZE)}));
  // An old name of length 0 leaves no unused bytes behind and sets no flag.
  if (n.name_length > 0) content.image.set_flags_word(content.image.flags_word() | kBlockFlagNameGarbage);
  // The new name starts where the store ends now, so the offset must be taken before the insert.
  n.name_offset = static_cast<std::uint32_t>(names.size());
  n.name_length = static_cast<std::uint32_t>(name.size());
  names.insert(names.end(), name.begin(), name.end());
  return {};
}

// Done also covers a call that had nothing to change. Changed means that the node has another
// parent by now, and the caller must read it again and retry.
enum class RenameStep { Done, Changed };

// Renames `node` (expected under `parent`) and applies `update`, under the
// locks of both blocks.
StateResult<RenameStep> rename_under_locks(State& state, NodeId node, NodeId parent, const SharedNodeBlock& node_block,
                                           const SharedNodeBlock& parent_block, const std::optional<NewName>& name,
                                           const NodeFlagUpdate& update) {
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  wanted[0] = {block_index_of(parent), parent_block};
  wanted[1] = {block_index_of(node), node_block};
  auto locks = lock_node_blocks(wanted);
  auto* content = locks.content_of(node);
  Node n = content->image.node(slot_of(node));
  if (n.is_discarded()) {
    unlock_node_blocks_unchanged(std::move(locks));
    return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
  }
  if (n.parent != parent) {
    unlock_node_blocks_unchanged(std::move(locks));
    return RenameStep::Changed;
  }
  // Saved because n takes the new hash below, while the removal has to be logged under the old
  // one.
  const std::uint64_t old_hash = n.name_hash;
  if (name) {
    // The bytes go straight into the block, but offset and length go into the copy n, which
    // set_node stores further down.
    if (auto stored = store_node_name_locked(*content, n, name->text); !stored) {
      unlock_node_blocks_unchanged(std::move(locks));
      return std::unexpected(std::move(stored).error().context("Storing the node's new name"));
    }
    n.name_hash = name->hash;
    const bool same_hash = name->hash == old_hash;
    // A rename is logged as a removal and an addition, yet moves the parent's generation once at
    // most. If both names hash alike it does not move at all, and the log's same_hash_renames
    // counts the rename instead.
    record_child_change(locks, parent, same_hash ? 0 : kChildRemovedGeneration, ChildChange::Removed, old_hash, node);
    record_child_change(locks, parent, 0, ChildChange::Added, name->hash, node);
    if (same_hash)
      if (auto* log = locks.content_of(parent)->find_change_log(slot_of(parent))) ++log->same_hash_renames;
  }
  const bool flags_changed = apply_node_flag_update(update, n);
  // With a name given, the record is written even if the text is the same as before.
  if (!name && !flags_changed) {
    unlock_node_blocks_unchanged(std::move(locks));
    return RenameStep::Done;
  }
  content->image.set_node(slot_of(node), n);
  // The parent's record keeps its contents, so its block is not marked here unless the node shares
  // it.
  locks.mark_modified(node);
  release_node_blocks(std::move(locks), state);
  return RenameStep::Done;
}

// Turns a chain position into "go on" or "retry"; may fail for a foreign node
// met twice in the same position.
StateResult<bool> plan_unlink(const SiblingLink& link, NodeId directory, UnlinkStallTracker& t) {
  switch (link.kind) {
    case SiblingLink::FirstChild:
    case SiblingLink::PreviousSibling:
      t.not_in_chain = false;
      return true;
    case SiblingLink::NotInChain:
      // Counts searches in a row that missed the node in the same directory. Another result in
      // between, or another directory, starts the count again at 1.
      t.not_in_chain_count =
          t.not_in_chain && t.not_in_chain_directory == directory ? t.not_in_chain_count + 1 : 1;
      t.not_in_chain = true;
      t.not_in_chain_directory = directory;
      return false;
    case SiblingLink::ForeignNode:
      t.not_in_chain = false;
      // The same foreign node at the same generation means that the chain was not edited between
      // the two searches, so it is damaged and a retry would not help.
      if (t.has_foreign && t.foreign_directory == directory && t.foreign_node == link.foreign &&
          t.foreign_generation == link.generation)
        return std::unexpected(hierarchy_error(link.foreign, directory, link.foreign_parent));
      t.has_foreign = true;
      t.foreign_directory = directory;
      t.foreign_node = link.foreign;
      t.foreign_generation = link.generation;
      return false;
    case SiblingLink::Changed:
      t.not_in_chain = false;
      return false;
  }
  return false;
}

}  // namespace

// Searches the chain without locks, so the result is a hint that the caller must verify under the
// locks before it edits a link.
asio::awaitable<StateResult<SiblingLink>> find_previous_sibling(State& state, const StoreAccess& access,
                                                                const SharedNodeBlock& directory_block,
                                                                NodeId directory, NodeId node) {
  const auto [p, generation] = read_node_slot_snapshot(*directory_block, slot_of(directory));
  SiblingLink out;
  if (p.child == node) {
    out.kind = SiblingLink::FirstChild;
    co_return out;
  }
  // Tells a race from damage: a loop or a foreign node is held against the chain only while the
  // generation is still that of the snapshot.
  const auto moved = [&] { return directory_block->generation(slot_of(directory)) != generation; };
  CycleDetector detector;
  for (NodeId c = p.child;;) {
    if (is_no_node(c)) {
      // Returned without asking whether the chain moved; relocate_node judges by how often this
      // happens in a row.
      out.kind = SiblingLink::NotInChain;
      co_return out;
    }
    if (detector.step(c)) {
      if (!moved()) co_return std::unexpected(hierarchy_error(c, directory, c));
      out.kind = SiblingLink::Changed;
      co_return out;
    }
    auto block = co_await get_state_node_block(state, access, block_index_of(c));
    if (!block) co_return std::unexpected(std::move(block).error());
    const Node record = copy_node_record(**block, slot_of(c));
    if (record.parent != directory) {
      if (moved()) {
        out.kind = SiblingLink::Changed;
      } else {
        out.kind = SiblingLink::ForeignNode;
        out.foreign = c;
        out.foreign_parent = record.parent;
        // Lets plan_unlink recognise the same state of the chain on a later attempt.
        out.generation = generation;
      }
      co_return out;
    }
    if (record.sibling == node) {
      out.kind = SiblingLink::PreviousSibling;
      out.previous = c;
      co_return out;
    }
    c = record.sibling;
  }
}

// Returns the parent the node had before the call, which equals new_parent when no link had to
// change.
asio::awaitable<StateResult<NodeId>> relocate_node(State& state, const StoreAccess& access, NodeId node,
                                                   NodeId new_parent, std::optional<std::string_view> new_name,
                                                   const NodeFlagUpdate& update) {
  if (is_no_node(node))
    co_return std::unexpected(StateErrorSet::make(error_set::InvalidArguments{"node id does not name a movable node"}));
  // The root is a valid target, so INVALID_NODE alone is refused here.
  if (new_parent == INVALID_NODE)
    co_return std::unexpected(StateErrorSet::make(error_set::InvalidArguments{"new parent id does not name a node"}));
  // Checked before the ancestor walk: a name that can never be stored is the
  // caller's error whatever the blocks on the way hold, and costs no reads.
  auto name = check_new_name(new_name);
  if (!name) co_return std::unexpected(std::move(name).error());
  // A node linked into its own chain, or below one of its descendants, would
  // leave the tree with its whole subtree as a cycle.
  auto below_itself = co_await is_ancestor_or_self(state, access, new_parent, node);
  if (!below_itself) co_return std::unexpected(std::move(below_itself).error());
  if (*below_itself)
    co_return std::unexpected(StateErrorSet::make(error_set::InvalidArguments{"a node cannot be moved below itself"}));

  // Names are loaded only when a new one is stored. (No co_await inside a
  // conditional expression: g++ 12 miscompiles its temporaries.)
  StateResult<SharedNodeBlock> node_block;
  if (*name)
    node_block = co_await get_state_node_block_with_names(state, access, block_index_of(node));
  else
    node_block = co_await get_state_node_block(state, access, block_index_of(node));
  if (!node_block) co_return std::unexpected(std::move(node_block).error());
  auto target_block = co_await get_state_node_block(state, access, block_index_of(new_parent));
  if (!target_block) co_return std::unexpected(std::move(target_block).error());

  UnlinkStallTracker tracker;
  NodeId parent = INVALID_NODE;
  for (std::uint32_t attempt = 0; attempt < kMaxEditAttempts; ++attempt) {
    // Read anew on each attempt, as the node may have been moved or discarded since the last one.
    const Node seen = copy_node_record(**node_block, slot_of(node));
    if (seen.is_discarded()) co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    parent = seen.parent;
    if (parent == INVALID_NODE) co_return std::unexpected(hierarchy_error(node, new_parent, parent));
    // Under the same parent the node keeps its place in the chain, and the edit is limited to its
    // name and flags.
    if (parent == new_parent) {
      auto step = rename_under_locks(state, node, parent, *node_block, *target_block, *name, update);
      if (!step) co_return std::unexpected(std::move(step).error());
      if (*step == RenameStep::Done) co_return parent;
      continue;
    }
    auto parent_block = co_await get_state_node_block(state, access, block_index_of(parent));
    if (!parent_block) co_return std::unexpected(std::move(parent_block).error());
    auto link = co_await find_previous_sibling(state, access, *parent_block, parent, node);
    if (!link) co_return std::unexpected(std::move(link).error());
    auto go = plan_unlink(*link, parent, tracker);
    if (!go) co_return std::unexpected(std::move(go).error());
    if (!*go) continue;
    SharedNodeBlock previous_block;
    if (link->kind == SiblingLink::PreviousSibling) {
      auto got = co_await get_state_node_block(state, access, block_index_of(link->previous));
      if (!got) co_return std::unexpected(std::move(got).error());
      previous_block = *got;
    }

    std::array<BlockToLock, kMaxLockedBlocks> wanted{};
    wanted[0] = {block_index_of(parent), *parent_block};
    // Without a predecessor this entry stays empty, and lock_node_blocks leaves it out.
    if (previous_block) wanted[1] = {block_index_of(link->previous), previous_block};
    wanted[2] = {block_index_of(node), *node_block};
    wanted[3] = {block_index_of(new_parent), *target_block};
    auto locks = lock_node_blocks(wanted);
    // This helper and the next need an id whose block is listed in `wanted`; for others content_of
    // gives null.
    const auto node_of = [&](NodeId id) { return locks.content_of(id)->image.node(slot_of(id)); };
    const auto set_node_of = [&](NodeId id, const Node& n) {
      locks.content_of(id)->image.set_node(slot_of(id), n);
      locks.mark_modified(id);
    };
    Node n = node_of(node);
    // The search ran without locks, so the link is verified from both ends: the node must still
    // have this parent, and the predecessor or the parent must still point to the node.
    bool intact = !n.is_discarded() && n.parent == parent;
    if (intact && link->kind == SiblingLink::PreviousSibling) {
      const Node prev = node_of(link->previous);
      intact = !prev.is_discarded() && prev.parent == parent && prev.sibling == node;
    } else if (intact) {
      intact = node_of(parent).child == node;
    }
    if (!intact) {
      unlock_node_blocks_unchanged(std::move(locks));
      continue;
    }
    const std::uint64_t old_hash = n.name_hash;
    // The name comes before the links because storing it can fail, and up to here nothing has been
    // edited.
    if (*name) {
      auto* content = locks.content_of(node);
      if (!content) {
        unlock_node_blocks_unchanged(std::move(locks));
        co_return std::unexpected(internal_error("the node's block is not locked"));
      }
      if (auto stored = store_node_name_locked(*content, n, (*name)->text); !stored) {
        unlock_node_blocks_unchanged(std::move(locks));
        co_return std::unexpected(std::move(stored).error().context("Storing the node's new name"));
      }
      n.name_hash = (*name)->hash;
    }
    n.parent = new_parent;
    apply_node_flag_update(update, n);
    // Saved before n.sibling is overwritten with the link into the new chain.
    const NodeId after = n.sibling;
    if (link->kind == SiblingLink::PreviousSibling) {
      Node prev = node_of(link->previous);
      prev.sibling = after;
      set_node_of(link->previous, prev);
    } else {
      Node p = node_of(parent);
      p.child = after;
      set_node_of(parent, p);
    }
    record_child_change(locks, parent, kChildRemovedGeneration, ChildChange::Removed, old_hash, node);
    // Must be read after the unlink, because new_parent can be the predecessor just changed, and
    // an older copy would bring back its link to the node. Say 4 has the children 5, 8, 3 and 8
    // moves below 5, whose first child is 9: 5 gets sibling 3, then 8 gets sibling 9 and 5 gets
    // child 8.
    Node q = node_of(new_parent);
    // The node goes to the front of the new chain, so that chain needs no walk.
    n.sibling = q.child;
    set_node_of(node, n);
    q = node_of(new_parent);
    q.child = node;
    set_node_of(new_parent, q);
    // n carries the new hash by now if a name was given, whereas the removal above was logged
    // under the old one.
    record_child_change(locks, new_parent, kChildAddedGeneration, ChildChange::Added, n.name_hash, node);
    release_node_blocks(std::move(locks), state);
    co_return parent;
  }
  // Every attempt missed the node in the same directory, which points to damage rather than a
  // race. A mix of causes ends in SlowDown.
  if (tracker.not_in_chain && tracker.not_in_chain_count == kMaxEditAttempts) {
    const std::string chain = co_await collect_child_chain(state, access, parent);
    co_return std::unexpected(internal_error("Move hierarchy broken: node " + std::to_string(node) +
                                             " not in the child chain of its parent " + std::to_string(parent) +
                                             " (observed: " + chain + ")"));
  }
  co_return std::unexpected(StateErrorSet::make(error_set::SlowDown{}));
}

asio::awaitable<StateResult<void>> rename_node(State& state, const StoreAccess& access, NodeId node,
                                               std::optional<std::string_view> new_name) {
  // Without a name there is nothing to do, and the node id is not checked either.
  if (!new_name) co_return StateResult<void>{};
  if (is_no_node(node))
    co_return std::unexpected(
        StateErrorSet::make(error_set::InvalidArguments{"node id does not name a renamable node"}));
  auto name = check_new_name(new_name);
  if (!name) co_return std::unexpected(std::move(name).error());
  // The name bytes must be loaded up front, as store_node_name_locked edits them while the block
  // is locked.
  auto node_block = co_await get_state_node_block_with_names(state, access, block_index_of(node));
  if (!node_block) co_return std::unexpected(std::move(node_block).error());
  for (std::uint32_t attempt = 0; attempt < kMaxEditAttempts; ++attempt) {
    const Node seen = copy_node_record(**node_block, slot_of(node));
    if (seen.is_discarded()) co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    if (seen.parent == INVALID_NODE) co_return std::unexpected(hierarchy_error(node, seen.parent, seen.parent));
    auto parent_block = co_await get_state_node_block(state, access, block_index_of(seen.parent));
    if (!parent_block) co_return std::unexpected(std::move(parent_block).error());
    // The parent read above may be out of date once the locks are held. The step then reports
    // Changed without editing, and the loop reads it again.
    auto step = rename_under_locks(state, node, seen.parent, *node_block, *parent_block, *name, NodeFlagUpdate::none());
    if (!step) co_return std::unexpected(std::move(step).error());
    if (*step == RenameStep::Done) co_return StateResult<void>{};
  }
  // Reached when the node had a different parent under the locks on every attempt.
  co_return std::unexpected(StateErrorSet::make(error_set::SlowDown{}));
}

}  // namespace vossel::state
