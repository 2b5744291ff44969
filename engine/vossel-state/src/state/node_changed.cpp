/*
 * Decides whether a node counts as changed by looking it up in the reference state that the
 * current state names. The flags settle the cheap cases first; after that the reference is taken
 * from a cache of one state or opened, and the node's block is read there. The answer is then
 * whether the reference holds a live node of the same kind under the same id.
 */
#include "vossel/state/node_changed.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {
// The file flag wins if both are set, and a node with neither flag is kind 0.
int kind_of(std::uint16_t flags) {
  if (flags & node_flags::File) return 1;
  if (flags & node_flags::Link) return 2;
  return 0;
}
}  // namespace

// The cached state's address is compared at each call, under its table lock, so a state that has
// moved to another address counts as a miss.
SharedState ReferenceStateCache::get(const Hash32& address) const {
  std::lock_guard guard(lock_);
  if (!state_) return nullptr;
  std::shared_lock table(state_->table_lock);
  return state_->table.address == address ? state_ : nullptr;
}

void ReferenceStateCache::put(SharedState state) {
  std::lock_guard guard(lock_);
  state_ = std::move(state);
}

asio::awaitable<StateResult<bool>> check_node_changed(State& state, const StoreAccess& access,
                                                      ReferenceStateCache& cache, NodeId id, std::uint16_t flags) {
  // The root and staged nodes are answered without opening the reference.
  if (id == ROOT_NODE || (flags & node_flags::Staged) != 0) co_return true;
  const Hash32 reference = read_state_reference_hash(state);
  SharedState ref = cache.get(reference);
  if (!ref) {
    auto opened = co_await open_state_header(access, reference);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    ref = *opened;
    // Calls that miss at the same time may each open the reference; the last one stored stays in
    // the cache.
    cache.put(ref);
  }
  // Comes after the opening, so a reference that cannot be opened is an error even for an invalid
  // id.
  if (id == INVALID_NODE) co_return false;
  auto tree = co_await load_state_tree_header(*ref, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  co_return co_await holds_live_node_of_kind(*ref, access, tree->block_count, id, flags);
}

asio::awaitable<StateResult<bool>> node_changed_if_dirty(State& state, const StoreAccess& access,
                                                         ReferenceStateCache& cache, NodeId id, std::uint16_t flags) {
  if ((flags & node_flags::Staged) != 0) co_return true;
  if ((flags & node_flags::Dirty) == 0) co_return false;
  co_return co_await check_node_changed(state, access, cache, id, flags);
}

// Only the file flag is compared with the expectation: a link with expected_file false gives false
// at once, while a file goes on to the full check.
asio::awaitable<StateResult<bool>> node_changed_unless_kind(State& state, const StoreAccess& access,
                                                            ReferenceStateCache& cache, NodeId id, std::uint16_t flags,
                                                            bool expected_file) {
  if (((flags & node_flags::File) != 0) == expected_file) co_return false;
  co_return co_await check_node_changed(state, access, cache, id, flags);
}

asio::awaitable<StateResult<bool>> holds_live_node_of_kind(State& tree, const StoreAccess& access,
                                                           std::uint32_t block_count, NodeId id,
                                                           std::uint16_t flags) {
  // The index is checked before the load; with 7 blocks, an id in block 7 is already outside the
  // tree.
  if (id == INVALID_NODE || block_index_of(id) >= block_count) co_return false;
  auto block = co_await get_state_node_block(tree, access, block_index_of(id));
  if (!block) co_return std::unexpected(std::move(block).error());
  Node record;
  {
    std::shared_lock guard((*block)->lock);
    // A free slot's record is not a node, so it is ruled out before the record is copied.
    if (!is_slot_in_use((*block)->content.image, slot_of(id))) co_return false;
    record = (*block)->content.image.node(slot_of(id));
  }
  co_return !record.is_discarded() && kind_of(record.flags) == kind_of(flags);
}

}  // namespace vossel::state
