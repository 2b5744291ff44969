/*
 * Edits records of existing nodes in their shared blocks: file content and mode, working-file
 * sizes, and link targets. Each edit copies the record out under the block's lock, checks it,
 * changes the copy, stores it back and marks the block changed; a refused edit leaves the record
 * as it was. The restore entry point picks between the mode and content rewrites, which share one
 * locked routine. The two in-place updaters don't suspend and expect a block the caller already
 * holds, while the coroutines fetch it first.
 */
#include "vossel/state/node_rewrite.hpp"

#include <algorithm>
#include <string>

#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

StateErrorSet invalid(std::string text) { return StateErrorSet::make(error_set::InvalidArguments{std::move(text)}); }

// Marks the block changed under its lock; gives whether it must be queued.
bool touch_locked(NodeBlock& block) {
  // Read before `touch()`, so that only the edit that turns a clean block dirty asks for queueing.
  const bool was_dirty = block.content.dirty;
  block.content.touch();
  return !was_dirty;
}

enum class ModeOnly : bool { No, Yes };

// Takes `c` by reference, so it must live until this coroutine ends; callers here await it within
// the same expression. The lock's scope contains no `co_await`, as a suspended coroutine could
// resume on another thread than the one that locked.
asio::awaitable<StateResult<void>> rewrite_locked(State& state, const StoreAccess& access, NodeId node,
                                                  const ContentRewrite& c, ModeOnly mode_only) {
  if (is_no_node(node)) co_return std::unexpected(invalid("node id does not name a modifiable node"));
  auto block = co_await get_state_node_block(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  bool queue = false;
  {
    std::unique_lock guard((*block)->lock);
    auto& image = (*block)->content.image;
    Node n = image.node(slot_of(node));
    if (n.is_discarded()) co_return std::unexpected(invalid("cannot modify a deleted node"));
    if (!n.is_file()) co_return std::unexpected(invalid("only a file node carries content to modify"));
    if ((n.flags & node_flags::StagedDelete) == node_flags::StagedDelete)
      co_return std::unexpected(invalid("cannot modify a node staged for deletion"));
    n.mode = c.mode;
    if (mode_only == ModeOnly::No) {
      NodeAddress address = c.address;
      // An address with zeros from byte 32 on means the caller has no tail to give, so the stored
      // tail is kept and only the first 32 bytes change.
      if (std::all_of(address.begin() + 32, address.end(), [](std::uint8_t b) { return b == 0; }))
        std::copy(n.address.begin() + 32, n.address.end(), address.begin() + 32);
      n.size = c.size;
      n.address = address;
    }
    image.set_node(slot_of(node), n);
    queue = touch_locked(**block);
  }
  // Queued only after the block lock is released: queueing takes the table lock, and chain changes
  // lock the table first and then a block, so the opposite order could deadlock.
  if (queue) queue_dirty_node_block(state, *block, block_index_of(node));
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<StateResult<void>> rewrite_file_node_mode(State& state, const StoreAccess& access, NodeId node,
                                                          std::uint16_t mode) {
  auto record = co_await read_state_node(state, access, node);
  if (!record) co_return std::unexpected(std::move(record).error());
  // Only bit 0 counts as a difference: asking for mode 3 on a node with mode 1 writes nothing.
  if ((record->mode & 1) == (mode & 1)) co_return StateResult<void>{};
  // Size and address come from the record under the lock: only the mode changes.
  co_return co_await rewrite_locked(state, access, node, ContentRewrite{mode, 0, {}}, ModeOnly::Yes);
}

asio::awaitable<StateResult<void>> rewrite_node_content(State& state, const StoreAccess& access, NodeId node,
                                                        const ContentRewrite& content) {
  co_return co_await rewrite_locked(state, access, node, content, ModeOnly::No);
}

asio::awaitable<StateResult<void>> rewrite_nodes_for_restore(State& state, const StoreAccess& access, NodeId node,
                                                             const Node& restored) {
  // Nothing to restore counts as success here, whereas `rewrite_locked` reports the same id as an
  // error.
  if (is_no_node(node)) co_return StateResult<void>{};
  auto record = co_await read_state_node(state, access, node);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->size == restored.size && record->address == restored.address)
    co_return co_await rewrite_file_node_mode(state, access, node, restored.mode);
  co_return co_await rewrite_node_content(state, access, node,
                                          ContentRewrite{restored.mode, restored.size, restored.address});
}

void update_node_size_in_place(State& state, const SharedNodeBlock& block, NodeId node, NodeId parent,
                               std::uint64_t name_hash, const WorkingFileSize& w, bool reset) {
  bool queue = false;
  {
    std::unique_lock guard(block->lock);
    auto& image = block->content.image;
    Node n = image.node(slot_of(node));
    // The slot may have been freed and given to another node since the caller looked it up, so
    // parent and name hash must still match; otherwise the update is dropped silently.
    if (n.is_discarded() || n.parent != parent || n.name_hash != name_hash) return;
    // Size and address stay as stored; only the mode is cleared.
    if (w.kind == WorkingFileSize::NotSized) {
      n.mode = 0;
    } else {
      const std::uint64_t size = w.kind == WorkingFileSize::Sized ? w.size : 0;
      if (reset) {
        std::fill(n.address.begin(), n.address.begin() + 32, 0);
        // A non-zero size keeps the stored mode. For a file sized at 0 the executable setting
        // decides, and if it is neither No nor Yes, bit 0 survives: mode 5 becomes 1.
        std::uint16_t mode = size != 0 ? n.mode : 0;
        if (w.kind == WorkingFileSize::Sized && size == 0) {
          if (w.executable == WorkingFileSize::No) mode = 0;
          else if (w.executable == WorkingFileSize::Yes) mode = 1;
          else mode = n.mode & 1;
        }
        n.mode = mode;
      }
      // Without `reset` this is the only field changed.
      n.size = size;
    }
    image.set_node(slot_of(node), n);
    queue = touch_locked(*block);
  }
  if (queue) queue_dirty_node_block(state, block, block_index_of(node));
}

StateResult<void> update_node_in_place(State& state, const SharedNodeBlock& block, NodeId node,
                                       const LinkTargetUpdate& t) {
  bool queue = false;
  {
    std::unique_lock guard(block->lock);
    auto& image = block->content.image;
    Node n = image.node(slot_of(node));
    if (n.is_discarded()) return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    if (!n.is_link()) return std::unexpected(invalid("node " + std::to_string(node) + " is not a link"));
    // A state address overwrites just the leading bytes it covers and leaves `child` alone;
    // otherwise both fields are replaced.
    if (t.state_address) {
      std::copy(t.state_address->begin(), t.state_address->end(), n.address.begin());
    } else {
      n.child = t.child;
      n.address = t.address;
    }
    image.set_node(slot_of(node), n);
    queue = touch_locked(*block);
  }
  if (queue) queue_dirty_node_block(state, block, block_index_of(node));
  return {};
}

asio::awaitable<StateResult<void>> update_link_node_in_place(State& state, const StoreAccess& access, NodeId node,
                                                             const LinkTargetUpdate& target,
                                                             const LinkListChange& change) {
  if (node == INVALID_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto block = co_await get_state_node_block(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  // The node is changed before the link list, so an error from `update_state_link` comes back with
  // the new target already stored.
  if (auto updated = update_node_in_place(state, *block, node, target); !updated) co_return updated;
  co_return co_await update_state_link(state, access, change.link_id, change.local_node, change.signature,
                                       change.branch);
}

}  // namespace vossel::state
