/*
 * Sets and clears status marks on node records and passes new marks up to the ancestors.
 * mark_node_and_ancestors climbs towards the root with a staged and a dirty part that end
 * independently, holding one block's lock for as long as the parents lie in that block. The climb
 * can stop early because a node that already carries a mark is taken to have marked ancestors.
 * clear_node_status_bits works on a single node and leaves its ancestors alone.
 */
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

void mark_node_block_dirty(State& state, const SharedNodeBlock& block, std::uint32_t block_index) {
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    was_dirty = block->content.dirty;
    block->content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, block, block_index);
}

asio::awaitable<StateResult<SharedNodeBlock>> mark_node_block_dirty(State& state, const StoreAccess& access,
                                                                    std::uint32_t block_index) {
  auto block = co_await get_state_node_block(state, access, block_index);
  if (!block) co_return std::unexpected(std::move(block).error());
  {
    std::unique_lock guard((*block)->lock);
    (*block)->content.touch();
  }
  // Queued always: a block already queued only marks the state changed again,
  // which a store running meanwhile may have cleared.
  queue_dirty_node_block(state, *block, block_index);
  co_return std::move(*block);
}

// Marks made before an error or before a discarded node is met stay in place. NodeNotFound is
// returned at the end, after the changed blocks have been touched and queued.
asio::awaitable<StateResult<void>> mark_node_and_ancestors(State& state, const StoreAccess& access,
                                                           const MarkRequest& request) {
  using namespace node_flags;
  std::optional<MarkPart> s = request.staged;
  std::optional<MarkPart> d = request.dirty;
  std::optional<std::uint32_t> ext = request.ext_value;
  bool met_discarded = false;
  NodeId n = request.node;
  std::uint32_t stopped_block = 1;  // "not block 0" when the walk never entered a block
  CycleDetector detector;

  bool walking = !is_no_node(n);
  while (walking) {
    const std::uint32_t b = block_index_of(n);
    auto block = co_await get_state_node_block(state, access, b);
    if (!block) co_return std::unexpected(std::move(block).error());
    stopped_block = b;
    bool changed = false;
    bool was_dirty = true;
    NodeId next_block_node = INVALID_NODE;
    {
      std::unique_lock guard((*block)->lock);
      auto& image = (*block)->content.image;
      for (;;) {
        // A loop ends in an error, but marks already made in this block are published first.
        if (detector.step(n)) {
          if (changed) {
            was_dirty = (*block)->content.dirty;
            (*block)->content.touch();
          }
          guard.unlock();
          if (changed && !was_dirty) queue_dirty_node_block(state, *block, b);
          co_return std::unexpected(hierarchy_error(n, request.node, detector.remembered_node));
        }
        Node node = image.node(slot_of(n));
        bool node_changed = false;
        bool staged_applied = false;
        bool end_walk = false;
        bool skip_dirty = false;
        if (s) {
          if (s->force || (node.flags & s->bits) != s->bits) {
            const bool was_discarded = node.is_discarded();
            // Bits 4 to 9 are dropped in both cases before the request's bits are added. With
            // merge bits in the request, bits 12 to 14 are dropped too; without them they survive.
            const std::uint16_t keep = (s->bits & MergeBits) != 0 ? 0x8C0F : 0xFC0F;
            node.flags = static_cast<std::uint16_t>((node.flags & keep) | (s->bits & 0x7FE0) | Staged);
            // The request's own bits and force apply to the first node it changes. The ancestors
            // get the plain mark, unforced, so that the climb can stop.
            s = MarkPart{Staged, false};
            staged_applied = node_changed = true;
            // Only the dirty part detects a discarded node: a staged-only
            // request passes it.
            if (was_discarded && d) {
              d.reset();
              met_discarded = true;
              skip_dirty = true;
            }
          } else {
            s.reset();
          }
        }
        if (d && !skip_dirty) {
          if (node.is_discarded()) {
            // Had a staged part just been applied to this discarded node, skip_dirty would have
            // bypassed this branch, so nothing is left to carry up.
            d.reset();
            met_discarded = true;
            end_walk = true;
          } else if (d->force || (node.flags & d->bits) != d->bits || (ext && *ext != node.ext_flags)) {
            // A plain Dirty is added to a clean node without disturbing its other flags. Otherwise
            // bits 3, 5 to 9 and 15 are replaced by those of the request.
            if (d->bits == Dirty && (node.flags & Dirty) == 0)
              node.flags |= Dirty;
            else
              node.flags = static_cast<std::uint16_t>((node.flags & 0x7C17) | d->bits);
            if (ext) {
              node.ext_flags = *ext;
              // The value belongs to the first node the dirty part changes and must not reach the
              // ancestors.
              ext.reset();
            }
            d = MarkPart{Dirty, false};
            node_changed = true;
          } else {
            d.reset();
            // A staged part applied just now still has to climb, so the walk goes on for it.
            if (!staged_applied) end_walk = true;
          }
        }
        if (node_changed) {
          image.set_node(slot_of(n), node);
          changed = true;
        }
        if (end_walk || (!s && !d)) {
          walking = false;
          break;
        }
        const NodeId p = node.parent;
        if (is_no_node(p)) {
          walking = false;
          break;
        }
        if (block_index_of(p) != b) {
          // Fetching the next block suspends, so the inner loop ends here and the lock is dropped
          // first.
          next_block_node = p;
          break;
        }
        n = p;
      }
      if (changed) {
        was_dirty = (*block)->content.dirty;
        (*block)->content.touch();
      }
    }
    if (changed && !was_dirty) queue_dirty_node_block(state, *block, b);
    if (walking) n = next_block_node;
  }
  // The root's block records that something below it changed, though the
  // root itself never takes marks.
  if ((s || d) && stopped_block != 0) {
    // A part is still set if no marked ancestor stopped it below the root, or if the request named
    // the root itself. A climb that ended in block 0 has touched that block already.
    auto root_block = co_await get_state_node_block(state, access, 0);
    if (!root_block) co_return std::unexpected(std::move(root_block).error());
    mark_node_block_dirty(state, *root_block, 0);
  }
  if (met_discarded) co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
  co_return StateResult<void>{};
}

void clear_node_status_bits(State& state, const SharedNodeBlock& block, NodeId node, ClearMarks mode) {
  using namespace node_flags;
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    auto& image = block->content.image;
    Node n = image.node(slot_of(node));
    // A discarded node keeps its flags, and its block is not touched.
    if (n.is_discarded()) return;
    const Node before = n;
    switch (mode) {
      case ClearMarks::Staged:
        // Bits 5 to 9 stay as long as Dirty does; otherwise bits 0 to 2 are all that can stay.
        // Unlike ClearStaged in clear_state_node, this drops bit 15 in both cases.
        n.flags &= (n.flags & Dirty) != 0 ? 0x3EF : 0x7;
        break;
      case ClearMarks::Dirty:
        n.flags &= 0x7FF7;
        // With neither mark left, bits 3 to 9 and 15 are clear, while bits 10 to 14 stay.
        if ((n.flags & Staged) == 0) n.flags &= 0x7C07;
        n.ext_flags = 0;
        break;
      case ClearMarks::All:
      default:  // a mode byte of any other value still clears everything
        n.flags &= 0x7;
        n.ext_flags = 0;
        break;
    }
    if (n == before) return;
    image.set_node(slot_of(node), n);
    was_dirty = block->content.dirty;
    block->content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, block, block_index_of(node));
}

}  // namespace vossel::state
