/*
 * Discards nodes and takes back the dirty and staged marks that their ancestors held only because
 * of them. `discard_nodes_clearing_above` drops the nodes one at a time and hands each one's
 * parent to `clear_marks_above`, which climbs towards the root until neither mark may be cleared.
 * `PendingDiscards` gathers nodes by state under one lock until `take_all` hands them over.
 */
#include "vossel/dirty/dirty_clear.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_slots.hpp"

namespace vossel::dirty {

namespace {

namespace nf = state::node_flags;
using state::NodeId;
using state::StateResult;

constexpr std::uint16_t kActionBits = 0x3E0;

// `Staged` with no link, action or merge bit: a mark only children explain.
bool only_propagated_staged(std::uint16_t flags) { return (flags & 0x7FF2) == nf::Staged; }

// A dirty change of the node itself, which its own `Dirty` stands for.
bool own_dirty_action(std::uint16_t flags) {
  return (flags & kActionBits) != 0 && (flags & nf::Dirty) != 0 && (flags & nf::Staged) == 0;
}

// Which marks may still be cleared on the way up. Both start on and are only ever switched off: a
// mark that one ancestor must keep is kept by those above it too.
struct Clears {
  bool dirty = true;
  bool staged = true;
  bool any() const { return dirty || staged; }
};

// The flag word after the clears that are still on.
std::uint16_t cleared_flags(std::uint16_t flags, Clears clears) {
  // Dirty goes first, because the staged step picks its mask by whether `Dirty` is still set.
  // Without `Staged`, 0xFC07 also takes off the bits 0x03F8.
  if (clears.dirty) {
    flags &= static_cast<std::uint16_t>(~nf::Dirty);
    if ((flags & nf::Staged) == 0) flags &= 0xFC07;
  }
  // With `Dirty` still set, 0x83EF takes off 0x7C10 and leaves the bits 0x03E8 alone; without it,
  // only the bits in 0x8007 survive.
  if (clears.staged) flags &= (flags & nf::Dirty) != 0 ? 0x83EF : 0x8007;
  return flags;
}

}  // namespace

asio::awaitable<StateResult<void>> clear_marks_above(state::State& state, const state::StoreAccess& access,
                                                     NodeId start) {
  if (start == state::INVALID_NODE) co_return StateResult<void>{};
  Clears clears;
  state::CycleDetector upward;
  for (NodeId at = start;;) {
    // Damaged parent links that form a loop end in a hierarchy error instead of an endless climb;
    // the sibling walk below has a detector of its own.
    if (upward.step(at)) co_return std::unexpected(state::hierarchy_error(at, start, upward.remembered_node));
    auto node = co_await state::read_state_node(state, access, at);
    if (!node) co_return std::unexpected(std::move(node).error());
    if (!only_propagated_staged(node->flags)) clears.staged = false;
    if (own_dirty_action(node->flags)) clears.dirty = false;
    if (!clears.any()) break;

    state::CycleDetector siblings;
    for (NodeId child = node->child; !state::is_no_node(child) && clears.any();) {
      if (siblings.step(child)) co_return std::unexpected(state::hierarchy_error(child, at, siblings.remembered_node));
      auto record = co_await state::read_state_node(state, access, child);
      if (!record) co_return std::unexpected(std::move(record).error());
      // A child still in the chain but discarded, or one that names another parent, does not hold
      // this folder's marks in place.
      if (record->parent == at && !record->is_discarded()) {
        if (record->flags & nf::Dirty) clears.dirty = false;
        if (record->flags & nf::Staged) clears.staged = false;
      }
      child = record->sibling;
    }
    if (!clears.any()) break;

    auto block = co_await state::get_state_node_block(state, access, state::block_index_of(at));
    if (!block) co_return std::unexpected(std::move(block).error());
    bool queue = false;
    NodeId parent = state::INVALID_NODE;
    {
      // The lock covers only the rewrite of the record; nothing is awaited under it, and the block
      // is queued after its release.
      std::unique_lock guard((*block)->lock);
      auto& image = (*block)->content.image;
      state::Node n = image.node(state::slot_of(at));
      // Re-decided on the word under the lock: a mark set on the node since
      // the read above is its own and stays.
      Clears here = clears;
      if (!only_propagated_staged(n.flags)) here.staged = false;
      if (own_dirty_action(n.flags)) here.dirty = false;
      const std::uint16_t flags = cleared_flags(n.flags, here);
      const bool stamp = here.dirty && n.ext_flags != 0;
      if (flags != n.flags || stamp) {
        n.flags = flags;
        if (here.dirty) n.ext_flags = 0;
        image.set_node(state::slot_of(at), n);
        // Read before `touch()`, so the block is queued only if it was not modified already.
        queue = !(*block)->content.dirty;
        (*block)->content.touch();
      }
      parent = n.parent;
      clears = here;
    }
    if (queue) state::queue_dirty_node_block(state, *block, state::block_index_of(at));
    // What was decided under the lock goes up with the climb, so a mark kept here is not cleared
    // on any ancestor.
    if (at == state::ROOT_NODE || !clears.any()) break;
    at = parent;
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> discard_nodes_clearing_above(state::State& state, const state::StoreAccess& access,
                                                               std::vector<NodeId> nodes) {
  // Sorting brings equal ids together for `unique`, so a node handed in twice is handled once.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (const NodeId node : nodes) {
    auto record = co_await state::read_state_node(state, access, node);
    if (!record) co_return std::unexpected(std::move(record).error());
    if (record->is_discarded()) continue;
    auto discarded = co_await state::discard_state_node(state, access, node, {});
    if (!discarded) co_return discarded;
    // Blocks already modified are not registered again, so their changes
    // alone would not mark the state unsaved once a store has cleared it.
    state.mark_dirty();
    // The discard has to come first, or the node itself would still count as a marked child. Its
    // parent comes from the record read before the discard.
    auto cleared = co_await clear_marks_above(state, access, record->parent);
    if (!cleared) co_return cleared;
  }
  co_return StateResult<void>{};
}

// Appends without merging, unlike `add`, so one state may end up with several entries.
void PendingDiscards::push(PendingDiscard entry) {
  std::lock_guard guard(lock_);
  entries_.push_back(std::move(entry));
}

void PendingDiscards::add(state::SharedState state, std::shared_ptr<const state::StoreAccess> access, NodeId node) {
  std::lock_guard guard(lock_);
  // The node joins the first entry of the same state, which keeps the access it was made with; the
  // one passed now is not used.
  for (PendingDiscard& entry : entries_) {
    if (entry.state == state) {
      entry.nodes.push_back(node);
      return;
    }
  }
  entries_.push_back(PendingDiscard{std::move(state), std::move(access), {node}});
}

std::vector<PendingDiscard> PendingDiscards::take_all() {
  std::lock_guard guard(lock_);
  // The list is swapped for an empty one under the lock, so two callers never receive the same
  // entry.
  return std::exchange(entries_, {});
}

std::size_t PendingDiscards::size() const {
  std::lock_guard guard(lock_);
  // Counts entries, not nodes: three nodes added for one state count as one.
  return entries_.size();
}

}  // namespace vossel::dirty
