/*
 * Writes a changed state as immutable records from the leaves up: node blocks and their list, file
 * metadata blocks and their list, the link list, the tree header and last the state header, whose
 * address is the result. A parent record holds the addresses of its children, so it can be written
 * only after them. store_state works on copies of the dirty lists taken under the table lock, runs
 * the block writes as bounded task sets and clears dirty marks at the end. Change counters keep a
 * block altered meanwhile dirty for the next store.
 */
#include "vossel/state/store_state.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <mutex>
#include <string>
#include <variant>

#include "vossel/base/log_sink.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/content/metadata_block.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// What a set of tasks left: each task's result in its slot (none for a task
// that ended abnormally) and the indices of the results in the order the
// tasks finished.
template <class T>
struct TaskSetResults {
  std::vector<std::optional<StateResult<T>>> results;
  std::vector<std::size_t> finished;
};

// Where the tasks of a set leave their results; the set itself only sees
// success or an abnormal end.
template <class T>
struct TaskSlots {
  std::mutex lock;
  TaskSetResults<T> set;
};

StateErrorSet tree_is_none() { return internal_error("Tree is None"); }

// Puts blocks that regained free slots back on the free-block chain, after
// the head block; appends a relinked head to the snapshot.
asio::awaitable<StateResult<void>> relink_regained_free_blocks(State& state, const StoreAccess& access,
                                                               std::vector<DirtyNodeBlock>& snapshot,
                                                               std::uint32_t block_count) {
  // A value of snapshot.size() means no block with regained space was found; the call then returns
  // before it takes the allocation permit.
  std::size_t first = snapshot.size();
  for (std::size_t i = 0; i < snapshot.size() && first == snapshot.size(); ++i) {
    std::shared_lock guard(snapshot[i].block->lock);
    if (snapshot[i].block->content.regained_free_space) first = i;
  }
  if (first == snapshot.size()) co_return StateResult<void>{};

  auto head = co_await get_free_chain_block(state, access, std::nullopt);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto permit = co_await acquire_node_allocation_permit(state);
  if (!permit) co_return std::unexpected(std::move(permit).error());
  std::uint32_t first_free = INVALID_NODE;
  {
    // The chain may have a new head by the time the permit is granted, so the index is read again
    // here, and a block fetched earlier that no longer matches is replaced.
    std::shared_lock table(state.table_lock);
    if (!state.table.tree) co_return std::unexpected(tree_is_none());
    first_free = state.table.tree->first_free_block;
  }
  if (!*head || (*head)->first != first_free) {
    head = co_await get_free_chain_block(state, access, first_free);
    if (!head) co_return std::unexpected(std::move(head).error());
  }
  std::uint32_t next = INVALID_NODE;
  if (*head) {
    std::shared_lock guard((*head)->second->lock);
    next = (*head)->second->content.image.next_free_block();
  }
  // New links are built back to front. With head 4 pointing to 9 and regained blocks 2 and 7,
  // block 2 gets link 9, block 7 gets link 2 and the head then gets link 7, which makes the chain
  // 4, 7, 2, 9.
  std::uint32_t link = next;
  for (std::size_t i = first; i < snapshot.size(); ++i) {
    auto& block = *snapshot[i].block;
    std::unique_lock guard(block.lock);
    if (!block.content.regained_free_space) continue;
    block.content.regained_free_space = false;
    auto& image = block.content.image;
    // A block is full when it has no free slot and its high water mark has reached kSlotsPerBlock;
    // it stays off the chain. The head is skipped too, since it is already on the chain and
    // linking it again would close a loop.
    const bool room = image.free_count() != 0 || image.high_water() != kSlotsPerBlock;
    if (room && snapshot[i].index != first_free) {
      image.set_next_free_block(link);
      block.content.touch();
      link = snapshot[i].index;
    }
  }
  if (link == next) co_return StateResult<void>{};
  if (*head) {
    const auto& [head_index, head_block] = **head;
    bool was_dirty = true;
    {
      std::unique_lock guard(head_block->lock);
      head_block->content.image.set_next_free_block(link);
      was_dirty = head_block->content.dirty;
      head_block->content.touch();
    }
    // Queued only after the head's lock is released, because clear_stored_dirty_marks takes block
    // locks while it holds the table lock, and the opposite order could deadlock. A head that was
    // already dirty is not queued again.
    if (!was_dirty) queue_dirty_node_block(state, head_block, head_index);
    // Only blocks in the snapshot are written by this store, so the changed head has to join it;
    // the search keeps it from being written twice.
    bool listed = false;
    for (const auto& entry : snapshot) listed = listed || entry.index == head_index;
    if (head_index < block_count && !listed) snapshot.push_back({head_block, head_index});
  } else {
    // Without a head block the chain starts at the block linked last. The dirty flag makes
    // store_state_tree_header write the new start.
    std::unique_lock table(state.table_lock);
    if (!state.table.tree) co_return std::unexpected(tree_is_none());
    state.table.tree->first_free_block = link;
    state.table.tree->flags |= kTreeFlagDirty;
  }
  co_return StateResult<void>{};
}

// Tasks of one store kept running at once. Each holds a copy of its block
// and the store's payload buffer while it writes; a bounded number keeps
// that memory small and reused, where one task per block of a large state
// would take fresh pages for every block at once.
constexpr std::size_t kWritesInFlight = 32;

// Runs `make(i)` for every i as tasks of one set, at most `kWritesInFlight`
// at a time, started in index order.
template <class T, class Make>
asio::awaitable<TaskSetResults<T>> run_task_set(std::size_t count, Make make) {
  auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<TaskSlots<T>>();
  slots->set.results.resize(count);
  defrag::TaskSet set;
  std::size_t started = 0;
  auto start_next = [&] {
    const std::size_t i = started++;
    // The coroutine gets its slots, index and work as parameters, which live in its frame;
    // captures would die with this temporary lambda. If `work` throws, slot i stays empty and i
    // never enters `finished`.
    set.spawn(executor, [](std::shared_ptr<TaskSlots<T>> slots, std::size_t i,
                           asio::awaitable<StateResult<T>> work) -> asio::awaitable<defrag::TaskResult> {
      auto result = co_await std::move(work);
      std::lock_guard guard(slots->lock);
      slots->set.results[i].emplace(std::move(result));
      slots->set.finished.push_back(i);
      co_return defrag::TaskResult{};
    }(slots, i, make(i)));
  };
  while (started < std::min(count, kWritesInFlight)) start_next();
  // Each finished task makes room for one more: with a count of 40, tasks 0 to 31 start at once
  // and the first eight to finish start tasks 32 to 39.
  while (co_await set.next()) {
    if (started < count) start_next();
  }
  if (set.running() != 0) {
    // A cancelled wait ends before the tasks do, and each still borrows the
    // state, the caller's snapshot and its result slot: start no more and
    // wait for the started ones with cancellation held off. Those never
    // started count as ended abnormally, so the store fails.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await set.all_finished();
    co_await asio::this_coro::reset_cancellation_state();
  }
  std::lock_guard guard(slots->lock);
  co_return std::move(slots->set);
}

// The error of the task that finished last among those that returned one;
// without one, a task that ended abnormally.
template <class T>
std::optional<StateErrorSet> last_task_error(TaskSetResults<T>& set, const char* abnormal_context) {
  // Overwritten on each failure, so the last one to finish wins, and a returned error goes before
  // an abnormal end. When this function returns nothing, every slot holds a value, which callers
  // rely on when they dereference the results without a check.
  std::optional<StateErrorSet> returned;
  for (const std::size_t i : set.finished)
    if (!*set.results[i]) returned.emplace(std::move(*set.results[i]).error());
  if (returned) return returned;
  for (const auto& r : set.results)
    if (!r) return internal_error("the task ended abnormally").context(abnormal_context);
  return std::nullopt;
}

// Stores the dirty node blocks and then a new block list with their addresses. The relinking comes
// first because it changes block images and may add the head to the snapshot. The tasks borrow the
// snapshot by reference, so it must not change until run_task_set returns.
asio::awaitable<StateResult<void>> write_dirty_state_blocks(State& state, const StoreAccess& access,
                                                            std::vector<DirtyNodeBlock>& snapshot,
                                                            std::uint32_t block_count) {
  VOSSEL_LOG(base::kLogDebug, kStateLogTarget, "Serializing " + std::to_string(snapshot.size()) + " dirty blocks");
  if (auto relinked = co_await relink_regained_free_blocks(state, access, snapshot, block_count); !relinked)
    co_return relinked;
  auto tree = copy_loaded_tree_header(state);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  std::vector<Hash32> current;
  {
    std::shared_lock table(state.table_lock);
    current = state.table.node_block_list;
  }
  // An empty held list beside a nonzero address means the list is stored but not held in the
  // table. It is loaded so that blocks which did not change keep their addresses.
  if (current.empty() && !is_zero_hash(tree->node_block_list)) {
    auto loaded = co_await get_node_block_list(state, access, tree->node_block_list, tree->block_count);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    current = std::move(*loaded);
  }
  // Entries past the held list start as zero hashes. With 3 held addresses and a block_count of 5,
  // entries 3 and 4 stay zero unless the snapshot fills them; a snapshot index of 6 grows the list
  // to 7.
  std::vector<Hash32> list(block_count);
  std::copy_n(current.begin(), std::min(current.size(), list.size()), list.begin());

  auto results = co_await run_task_set<Hash32>(
      snapshot.size(), [&](std::size_t i) { return serialize_node_block(state, access, snapshot[i].block); });
  if (auto error = last_task_error(results, "Failed to serialize node block task")) co_return std::unexpected(std::move(*error));
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const std::uint32_t index = snapshot[i].index;
    if (index >= list.size()) list.resize(std::size_t{index} + 1);
    list[index] = **results.results[i];
  }
  auto stored = co_await store_state_record(access, encode_block_list(list));
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize node block list"));
  // The tree's address and the held list change together under one exclusive lock, and only once
  // the new list is stored, so a failed write leaves the previous pair in place.
  std::unique_lock table(state.table_lock);
  if (!state.table.tree) co_return std::unexpected(tree_is_none());
  state.table.tree->node_block_list = *stored;
  state.table.tree->flags |= kTreeFlagDirty;
  state.table.node_block_list = std::move(list);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<Hash32>> serialize_file_metadata_block(const StoreAccess& access,
                                                                   SharedFileMetadataBlock block) {
  // The bytes and the change counter are copied under the same lock, so the counter describes
  // exactly these bytes. The write then runs without the lock and does not hold up changes to the
  // block.
  io::Bytes bytes;
  std::uint64_t copied_at = 0;
  {
    std::shared_lock guard(block->lock);
    bytes.assign(block->image.bytes.begin(), block->image.bytes.end());
    copied_at = block->change_counter;
  }
  {
    // Counts as stored only up to the copy; a later change keeps it dirty.
    std::unique_lock guard(block->lock);
    // Moves ahead of the write itself, but a failed write is still repeated: the dirty mark is
    // cleared only after store_state has stored everything. The maximum keeps the counter from
    // going backwards.
    block->stored_counter = std::max(block->stored_counter, copied_at);
  }
  // The copy is the block as stored; no writer reaches it, so its guard is
  // never contended. The block writer marks its fragments for the local cache.
  auto stored = co_await content::store_file_metadata_block(content::GuardedBlock::create(std::move(bytes)),
                                                            state_record_store_options(access), std::monostate{});
  if (!stored) co_return std::unexpected(StateErrorSet(std::move(stored).error()));
  co_return stored->first.address.hash;
}

asio::awaitable<StateResult<void>> write_dirty_file_metadata_blocks(State& state, const StoreAccess& access,
                                                                    const std::vector<DirtyFileMetadataBlock>& snapshot,
                                                                    std::uint32_t block_count) {
  auto results = co_await run_task_set<Hash32>(
      snapshot.size(), [&](std::size_t i) { return serialize_file_metadata_block(access, snapshot[i].block); });
  std::vector<Hash32> list(block_count);
  {
    std::shared_lock table(state.table_lock);
    const auto& held = state.table.file_metadata_block_list;
    std::copy_n(held.begin(), std::min(held.size(), list.size()), list.begin());
  }
  if (auto error = last_task_error(results, "Failed to serialize file metadata block task"))
    co_return std::unexpected(std::move(*error));
  // Results sit at their snapshot positions whatever order the tasks finished in, so entry i of
  // both belongs to the same block.
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const std::uint32_t index = snapshot[i].index;
    if (index >= list.size()) list.resize(std::size_t{index} + 1);
    list[index] = **results.results[i];
  }
  auto stored = co_await store_state_record(access, encode_block_list(list));
  if (!stored)
    co_return std::unexpected(std::move(stored).error().context("Failed to serialize file metadata block list"));
  // As with the node blocks, the address and the held list are replaced together and only after
  // the list is stored.
  std::unique_lock table(state.table_lock);
  if (!state.table.tree) co_return std::unexpected(tree_is_none());
  state.table.tree->file_metadata_block_list = *stored;
  state.table.tree->flags |= kTreeFlagDirty;
  state.table.file_metadata_block_list = std::move(list);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> store_state_tree_header(State& state, const StoreAccess& access) {
  // With no tree held the bytes stay zero, the flag test on byte 8 finds nothing set and the call
  // succeeds without a write. Otherwise that byte carries the tree flags, so a tree that nobody
  // marked dirty is skipped as well.
  std::array<std::uint8_t, kTreeHeaderSize> bytes{};
  {
    std::shared_lock table(state.table_lock);
    if (state.table.tree) bytes = encode_tree_header(*state.table.tree);
  }
  if ((bytes[8] & kTreeFlagDirty) == 0) co_return StateResult<void>{};
  auto stored = co_await store_state_record(access, bytes);
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize tree"));
  // The state header takes the new tree address here, which is why this has to run before
  // store_state encodes that header.
  state.update_header([&](StateHeader& h) {
    h.tree = *stored;
    h.flags |= kStateFlagDirty;
  });
  co_return StateResult<void>{};
}

// Writes the held link list when its hash differs from the stored address;
// an empty list is the all-zero address.
asio::awaitable<StateResult<void>> store_link_list(State& state, const StoreAccess& access) {
  // No value means the table holds no link list, and the address in the header is left as it is;
  // that differs from a held list that is empty.
  std::optional<std::vector<std::uint8_t>> list;
  {
    std::shared_lock table(state.table_lock);
    list = state.table.link_list;
  }
  if (!list) co_return StateResult<void>{};
  // Hashing the held bytes shows whether the stored record already matches, so an unchanged list
  // costs no write.
  if (storage::content_hash(*list) == state.header().link_list) co_return StateResult<void>{};
  Hash32 address{};
  if (list->empty()) {
    VOSSEL_LOG(base::kLogDebug, kStateLogTarget, "Link list empty, write default hash");
  } else {
    auto stored = co_await store_state_record(access, *list);
    if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize link list"));
    address = *stored;
    VOSSEL_LOG(base::kLogDebug, kStateLogTarget, "Serialized link list to " + hex_lower(address));
  }
  state.update_header([&](StateHeader& h) {
    h.link_list = address;
    h.flags |= kStateFlagDirty;
  });
  co_return StateResult<void>{};
}

void clear_stored_dirty_marks(State& state, const std::vector<DirtyNodeBlock>& nodes,
                              const std::vector<DirtyFileMetadataBlock>& metadata) {
  // Equal counters mean nothing changed since the block was copied. If a block was copied at 5 and
  // changed to 6 during the write, it stays dirty. So does one that regained free space again,
  // since the next store has to relink it.
  for (const auto& entry : nodes) {
    std::unique_lock guard(entry.block->lock);
    auto& c = entry.block->content;
    if (c.change_counter == c.stored_counter && !c.regained_free_space) c.dirty = false;
  }
  for (const auto& entry : metadata) {
    std::unique_lock guard(entry.block->lock);
    if (entry.block->change_counter == entry.block->stored_counter) entry.block->dirty = false;
  }
  bool remaining = false;
  {
    // Goes through the whole queues, not just the snapshot, so blocks queued during the store are
    // looked at too and stay if dirty. Resetting `queued` under the table lock goes with removing
    // the entry, so that the flag does not outlive it.
    std::unique_lock table(state.table_lock);
    std::erase_if(state.table.dirty, [](const DirtyNodeBlock& e) {
      std::shared_lock guard(e.block->lock);
      if (e.block->content.dirty) return false;
      e.block->queued.store(false, std::memory_order_release);
      return true;
    });
    std::erase_if(state.table.dirty_metadata, [](const DirtyFileMetadataBlock& e) {
      std::shared_lock guard(e.block->lock);
      if (e.block->dirty) return false;
      e.block->queued.store(false, std::memory_order_release);
      return true;
    });
    remaining = !state.table.dirty.empty() || !state.table.dirty_metadata.empty();
  }
  // Blocks changed during the store are still waiting. Without this mark the next store_state
  // could take the state as unchanged, return the address just stored and leave them out.
  if (remaining) state.mark_dirty();
}

}  // namespace

// Returns a copy, so callers can use it after the lock is gone while the held header goes on
// changing. It loads nothing itself and fails when no tree is held.
StateResult<TreeHeader> copy_loaded_tree_header(const State& state) {
  std::shared_lock table(state.table_lock);
  if (!state.table.tree) return std::unexpected(internal_error("Tree not loaded"));
  return *state.table.tree;
}

asio::awaitable<StateResult<std::optional<std::pair<std::uint32_t, SharedNodeBlock>>>> get_free_chain_block(
    State& state, const StoreAccess& access, std::optional<std::uint32_t> index) {
  std::uint64_t count = 0;
  std::uint32_t at = INVALID_NODE;
  {
    std::shared_lock table(state.table_lock);
    at = index.value_or(state.table.tree ? state.table.tree->first_free_block : INVALID_NODE);
    // The larger of the two counts is used, so a block held in the table but not yet counted by
    // the tree can be reached. With a block_count of 8 and 10 table entries, index 9 is loaded,
    // while 10 gives no block, which is the end of the chain and not an error.
    count = std::max<std::uint64_t>(state.table.tree ? state.table.tree->block_count : 0, state.table.blocks.size());
  }
  if (at >= count) co_return std::nullopt;
  auto block = co_await get_state_node_block(state, access, at);
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return std::pair{at, std::move(*block)};
}

// Returns the address of the stored state header. An unchanged state returns its known address
// without any write, and an error from a step ends the call before the dirty marks are cleared, so
// the blocks are written again by a later store.
asio::awaitable<StateResult<Hash32>> store_state(State& state, const StoreAccess& access) {
  if (!state.dirty()) {
    std::shared_lock table(state.table_lock);
    co_return state.table.address;
  }
  // Has to finish before the dirty lists are copied below, or the blocks it marks would miss this
  // store.
  if (state.rewrite_all()) {
    VOSSEL_LOG(base::kLogInfo, kStateLogTarget, "Updating all state block name hashes");
    auto tree = co_await load_state_tree_header(state, access);
    if (!tree) co_return std::unexpected(std::move(tree).error());
    auto results = co_await run_task_set<SharedNodeBlock>(tree->block_count, [&](std::size_t i) {
      return mark_node_block_dirty(state, access, static_cast<std::uint32_t>(i));
    });
    // The first error returned, in the order the tasks finished, unless a
    // task ended abnormally.
    for (const auto& r : results.results)
      if (!r) co_return std::unexpected(internal_error("the task ended abnormally").context("Task failure"));
    for (const std::size_t i : results.finished)
      if (!*results.results[i]) co_return std::unexpected(std::move(*results.results[i]).error());
  }

  std::vector<DirtyNodeBlock> nodes;
  std::vector<DirtyFileMetadataBlock> metadata;
  {
    // The copies share the blocks with the table but fix which ones this store writes; blocks
    // queued later wait for the next store.
    std::shared_lock table(state.table_lock);
    nodes = state.table.dirty;
    metadata = state.table.dirty_metadata;
  }
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  if (!nodes.empty())
    if (auto written = co_await write_dirty_state_blocks(state, access, nodes, tree->block_count); !written)
      co_return std::unexpected(std::move(written).error());
  if (!metadata.empty())
    if (auto written = co_await write_dirty_file_metadata_blocks(state, access, metadata, tree->block_count); !written)
      co_return std::unexpected(std::move(written).error());
  // The link list and the tree header both put their addresses into the state header, so both come
  // before it is encoded. The tree header also has to follow the two block lists, whose addresses
  // it holds.
  if (auto written = co_await store_link_list(state, access); !written)
    co_return std::unexpected(std::move(written).error());
  if (auto written = co_await store_state_tree_header(state, access); !written)
    co_return std::unexpected(std::move(written).error());

  std::array<std::uint8_t, kStateHeaderSize> bytes{};
  // Encoded inside the update, so the bytes match the header as changed here, with the flags
  // outside kStateFlagsKept already dropped.
  state.update_header([&](StateHeader& h) {
    h.magic = kStateHeaderMagic;
    h.version = kStateHeaderVersion;
    h.flags &= kStateFlagsKept;
    bytes = encode_state_header(h);
  });
  auto stored = co_await store_state_record(access, bytes);
  if (!stored) {
    // The header flags were cut down before the write, so the state is marked dirty again; a retry
    // could otherwise return early with the old address.
    state.mark_dirty();
    co_return std::unexpected(std::move(stored).error().context("Failed to serialize state"));
  }
  {
    std::unique_lock table(state.table_lock);
    state.table.address = *stored;
  }
  // Runs last, when every record has been stored and the new address is in place. `nodes` includes
  // a head added by the relinking, so its mark can be cleared as well.
  clear_stored_dirty_marks(state, nodes, metadata);
  co_return *stored;
}

}  // namespace vossel::state
