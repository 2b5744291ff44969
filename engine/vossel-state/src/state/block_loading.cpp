/*
 * Turns a block index into an in-memory node or file metadata block, trying the cheapest source
 * first. The state's table holds weak entries to loaded blocks; on a miss the tree header gives
 * the block count and list address, the list gives the block's address, and the image cache or the
 * store gives a node block's bytes. Locks nest in one order: a block's load lock, then a list or
 * name table lock, then table_lock. The first two are awaited and may be held through store reads,
 * while table_lock is released before each co_await. Because of those gaps, loaders look at the
 * table again before they install anything.
 */
#include <string>

#include "block_image_cache.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/typed_block_reads.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// A list holds at most one address per block of the largest state.
constexpr std::uint64_t kBlockListLimit = std::uint64_t{kMaxBlockCount} * 32;

// Picks both the held list and the lock that guards its loading, so held_list and list_lock must
// branch on it alike.
enum class ListKind { Node, FileMetadata };

// Returns a reference into the table, so it is good only while the caller holds table_lock;
// callers copy the list before they let go.
std::vector<Hash32>& held_list(BlockTable& table, ListKind kind) {
  return kind == ListKind::Node ? table.node_block_list : table.file_metadata_block_list;
}

// Reads a block list and makes it the state's held list. The caller holds
// the list's lock.
asio::awaitable<StateResult<std::vector<Hash32>>> load_block_list(State& state, const StoreAccess& access,
                                                                  ListKind kind, const Hash32& address,
                                                                  std::uint32_t block_count) {
  auto bytes = co_await poll_read_immutable_data(access, address, kBlockListLimit);
  if (!bytes)
    co_return std::unexpected(std::move(bytes).error().context(kind == ListKind::Node
                                                                   ? "Failed to deserialize node block list"
                                                                   : "Failed to deserialize file metadata block list"));
  std::vector<Hash32> list = decode_block_list(*bytes, block_count);
  // Taken after the read has finished: a thread-bound lock must not be held over a suspension,
  // since the coroutine may resume on another thread.
  std::unique_lock guard(state.table_lock);
  // Copied, not moved: the state keeps one list and the caller gets its own, readable without
  // table_lock.
  held_list(state.table, kind) = list;
  co_return list;
}

// These mutexes are awaited, so a waiting coroutine does not block its thread while the holder
// reads the list from the store.
storage::AsyncMutex& list_lock(State& state, ListKind kind) {
  return kind == ListKind::Node ? state.node_list_lock : state.file_metadata_list_lock;
}

// Checks the held list, waits for the list lock, then checks again. Callers that arrive together
// queue on the lock, and those behind the first find the list it loaded instead of reading it
// again.
asio::awaitable<StateResult<std::vector<Hash32>>> get_block_list(State& state, const StoreAccess& access,
                                                                 ListKind kind, const Hash32& address,
                                                                 std::uint32_t block_count) {
  {
    std::shared_lock guard(state.table_lock);
    const auto& held = held_list(state.table, kind);
    // A zero address means no list is stored, so the held list is the answer even when empty. With
    // a stored address, an empty held list means it has yet to be loaded.
    if (!held.empty() || is_zero_hash(address)) co_return held;
  }
  auto lock = co_await list_lock(state, kind).lock();
  if (!lock) {
    if (kind == ListKind::Node) co_return std::unexpected(internal_error("Failed to deserialize node block"));
    co_return std::unexpected(internal_error("list lock was cancelled").context("Failed to deserialize metadata"));
  }
  {
    std::shared_lock guard(state.table_lock);
    const auto& held = held_list(state.table, kind);
    // The address needs no second test here: a zero one has already returned above.
    if (!held.empty()) co_return held;
  }
  co_return co_await load_block_list(state, access, kind, address, block_count);
}

// With a block count of 7 the valid indexes are 0 to 6, and index 7 gives "Invalid block index:
// 7".
StateErrorSet invalid_block_index(std::uint32_t index) {
  return internal_error("Invalid block index: " + std::to_string(index));
}

// Grows the table but never shrinks it, so a smaller count drops no entries. The resize can move
// the entries, hence callers hold table_lock exclusively.
void extend_table(BlockTable& table, std::uint32_t block_count) {
  if (table.blocks.size() < block_count) table.blocks.resize(block_count);
}

void set_block_bit(BlockTable& table, std::uint32_t index) {
  // Widened before the addition: in 32 bits the highest index plus one would wrap to 0. Setting
  // bit 9 in a table of 4 bits grows it to 10.
  if (table.block_bits.size() <= index) table.block_bits.resize(std::size_t{index} + 1);
  table.block_bits[index] = true;
}

// The state's old name table, read once per state object.
asio::awaitable<StateResult<std::shared_ptr<const OldNameTable>>> load_old_name_table(State& state,
                                                                                      const StoreAccess& access) {
  {
    std::shared_lock guard(state.table_lock);
    if (state.table.old_names) co_return state.table.old_names;
  }
  auto lock = co_await state.name_table_lock.lock();
  if (!lock) co_return std::unexpected(internal_error("Failed to deserialize name table"));
  {
    // Whoever waited for the lock finds the table its holder installed and skips the reads of the
    // descriptor, entries and data.
    std::shared_lock guard(state.table_lock);
    if (state.table.old_names) co_return state.table.old_names;
  }
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto table = std::make_shared<OldNameTable>();
  // Without a stored table the new one stays empty but is still installed below. The pointer is
  // then non-null, so later calls return at the first check.
  if (!is_zero_hash(tree->old_name_table)) {
    std::array<std::uint8_t, kOldNameTableDescriptorSize> descriptor_bytes{};
    auto read = co_await read_immutable_into_buffer(access, tree->old_name_table, descriptor_bytes);
    if (!read)
      co_return std::unexpected(
          std::move(read).error().context("deserializing name table").context("Failed to deserialize name table"));
    const auto descriptor = decode_old_name_table_descriptor(descriptor_bytes);
    if (!descriptor)
      co_return std::unexpected(internal_error("name table descriptor").context("Failed to deserialize name table"));
    auto entries = co_await poll_read_immutable_data(access, descriptor->entries, kOldNameEntryLimit);
    if (!entries)
      co_return std::unexpected(std::move(entries).error().context("reading name table entry buffer").context(
          "Failed to deserialize name table"));
    auto data = co_await poll_read_immutable_data(access, descriptor->data, kOldNameDataLimit);
    if (!data)
      co_return std::unexpected(std::move(data).error().context("reading name table data buffer").context(
          "Failed to deserialize name table"));
    *table = make_old_name_table(std::move(*entries), std::move(*data));
  }
  std::unique_lock guard(state.table_lock);
  // A table already in place wins, so callers share one object.
  if (!state.table.old_names) state.table.old_names = std::move(table);
  co_return state.table.old_names;
}

// Makes a freshly loaded block the state's block `index`, unless another
// load installed one first (that one is the answer). The caller holds the
// block's load lock.
SharedNodeBlock keep_loaded_block(State& state, std::uint32_t block_count, std::uint32_t index, SharedNodeBlock block) {
  // One exclusive hold covers the check and the installation, so two loads can't both install a
  // block for the same index and let their edits diverge.
  std::unique_lock guard(state.table_lock);
  extend_table(state.table, block_count);
  if (auto existing = state.table.blocks[index].lock()) return existing;
  // The exchange lets only the call that turns the flag from false to true add the block, so one
  // already queued is not listed twice.
  if (state.rewrite_all() && !block->queued.exchange(true)) {
    // A state from a version-1 header stores every block again.
    state.table.dirty.push_back({block, index});
  }
  set_block_bit(state.table, index);
  // This entry is weak and keeps nothing alive. Once the last owner lets go, lock() gives null and
  // the block is loaded anew.
  state.table.blocks[index] = block;
  state.keep_recent_node_block(block);
  return block;
}

// A failed read may have left part of the record in the buffer; it is
// zeroed before the buffer is reused or dropped. Through a volatile pointer,
// so the writes are not dropped as dead stores.
void wipe_failed_read(std::vector<std::uint8_t>& buffer) {
  volatile std::uint8_t* p = buffer.data();
  for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
  // Leaves the size at 0, so the buffer must be given its length again before another read, as
  // decode_node_block does with assign.
  buffer.clear();
}

}  // namespace

// Not a coroutine itself: it hands on an awaitable whose frame refers to state, access and
// address, so all three must live until it has been awaited.
asio::awaitable<StateResult<std::vector<Hash32>>> get_node_block_list(State& state, const StoreAccess& access,
                                                                      const Hash32& address,
                                                                      std::uint32_t block_count) {
  return get_block_list(state, access, ListKind::Node, address, block_count);
}

asio::awaitable<StateResult<Node>> read_state_node(State& state, const StoreAccess& access, NodeId id) {
  // Tested before the id is split into a block index and a slot, which would have no meaning for
  // this value.
  if (id == INVALID_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto block = co_await get_state_node_block(state, access, block_index_of(id));
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return (*block)->read_node(slot_of(id));
}

// Looks in memory only. Null means not loaded, or loaded and since released; it says nothing about
// whether the index is valid.
SharedNodeBlock find_loaded_node_block(State& state, std::uint32_t index) {
  std::shared_lock guard(state.table_lock);
  if (index < state.table.blocks.size()) return state.table.blocks[index].lock();
  return nullptr;
}

asio::awaitable<StateResult<SharedNodeBlock>> get_state_node_block(State& state, const StoreAccess& access,
                                                                   std::uint32_t index) {
  // A block in memory is returned without touching the tree header or any awaited lock. The index
  // is checked against the block count only on the slower path.
  if (auto block = find_loaded_node_block(state, index)) co_return block;
  co_return co_await read_node_block(state, access, index);
}

// The full load, also safe to call directly: it looks for a loaded block again once it has the
// load lock. Code that held node_list_lock while waiting for a block's load lock would reverse the
// order used here and could deadlock.
asio::awaitable<StateResult<SharedNodeBlock>> read_node_block(State& state, const StoreAccess& access,
                                                              std::uint32_t index) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  if (index >= tree->block_count) co_return std::unexpected(invalid_block_index(index));

  // Loads of one index queue here, so the next in line finds the finished block below.
  // get_file_metadata_block takes the same lock for its index.
  auto load_lock = co_await state.block_load_lock(index).lock();
  if (!load_lock) co_return std::unexpected(internal_error("Failed to deserialize node block"));
  // Only the block's own address is read out of the list: copying the list
  // on every miss made loading all blocks of a state quadratic.
  std::optional<Hash32> listed;
  {
    std::unique_lock guard(state.table_lock);
    extend_table(state.table, tree->block_count);
    if (auto block = state.table.blocks[index].lock()) co_return block;
    // An index past the held list leaves this unset, which leads to the list's load. A zero
    // address that is listed counts as known and goes straight to the empty block.
    if (index < state.table.node_block_list.size()) listed = state.table.node_block_list[index];
  }

  // Declared outside the branch so that a list lock taken there is kept until the function ends,
  // including the read of the block itself.
  std::optional<storage::AsyncMutex::Guard> list_guard;
  Hash32 address{};
  if (listed) {
    address = *listed;
  } else {
    auto taken = co_await state.node_list_lock.lock();
    if (!taken) co_return std::unexpected(internal_error("Failed to deserialize node block"));
    list_guard.emplace(std::move(*taken));
    {
      std::shared_lock guard(state.table_lock);
      // Another load may have brought the list in while this one waited for the lock.
      if (index < state.table.node_block_list.size()) listed = state.table.node_block_list[index];
    }
    if (!listed && !is_zero_hash(tree->node_block_list)) {
      auto loaded = co_await load_block_list(state, access, ListKind::Node, tree->node_block_list, tree->block_count);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      if (index < loaded->size()) listed = (*loaded)[index];
    }
    if (listed) address = *listed;
  }

  // Reached with a listed zero, with no stored list, or with a list that is too short: in a tree
  // of 8 blocks whose list holds 3 addresses, index 5 passes the range check and ends here. The
  // block starts out empty and, unlike in keep_loaded_block, is neither queued as dirty nor marked
  // in block_bits.
  if (is_zero_hash(address)) {
    auto empty = NodeBlock::created_empty(index);
    std::unique_lock guard(state.table_lock);
    extend_table(state.table, tree->block_count);
    if (auto block = state.table.blocks[index].lock()) co_return block;
    state.table.blocks[index] = empty;
    co_return empty;
  }

  SharedNodeBlock block;
  // Every byte is written by the copy or the read, or the image is dropped.
  BlockImage image = BlockImage::for_overwrite();
  // A hit needs exactly the current image's size. It skips the version check below because images
  // are kept only after passing it.
  if (block_image_cache::copy_held_record(access, address, image.mutable_bytes())) {
    block = NodeBlock::from_stored(std::move(image));
    co_return keep_loaded_block(state, tree->block_count, index, std::move(block));
  }
  auto read = co_await read_immutable_into_buffer(access, address, image.mutable_bytes());
  if (read) {
    // Versions 0 and 1 pass. The check comes before keep_record, so a refused image never enters
    // the cache.
    if (image.format_version() >= 2)
      co_return std::unexpected(internal_error(
          "New revision state node block format encountered, please update your kvt client: version " +
          std::to_string(image.format_version())));
    // Has to come before the next statement, which moves the image away.
    block_image_cache::keep_record(access, address, image.bytes());
    block = NodeBlock::from_stored(std::move(image));
  } else if (storage::find_content_damage(read.error())) {
    // Damaged bytes are no older layout: trying one would hide the damage
    // behind a length mismatch.
    co_return std::unexpected(std::move(read).error());
  } else {
    // Any failure other than damage ends up here, a missing record included; the reads in there
    // then produce the error that is returned.
    auto decoded = co_await decode_node_block(state, access, address);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    block = std::move(*decoded);
  }
  co_return keep_loaded_block(state, tree->block_count, index, std::move(block));
}

// Tells the two older layouts apart by record length, trying the oldest size first. Neither the
// bytes nor the converted block go into the image cache, so each later load from the store
// converts again.
asio::awaitable<StateResult<SharedNodeBlock>> decode_node_block(State& state, const StoreAccess& access,
                                                                const Hash32& address) {
  std::vector<std::uint8_t> bytes(kOldestBlockSize);
  auto read = co_await read_immutable_into_buffer(access, address, bytes);
  if (read) {
    // An empty table stands in when the block does not refer to the old names, which spares the
    // state the reads for it.
    std::shared_ptr<const OldNameTable> old_names = std::make_shared<OldNameTable>();
    if (oldest_layout_uses_old_names(bytes)) {
      auto loaded = co_await load_old_name_table(state, access);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      old_names = std::move(*loaded);
    }
    auto converted = convert_oldest_layout(bytes, *old_names);
    if (!converted) co_return std::unexpected(std::move(converted).error());
    co_return NodeBlock::from_converted(std::move(*converted));
  }
  // Wiped before the damage check, so both ways on from here leave no partial record behind.
  wipe_failed_read(bytes);
  if (storage::find_content_damage(read.error())) co_return std::unexpected(std::move(read).error());
  bytes.assign(kIntermediateBlockSize, 0);
  read = co_await read_immutable_into_buffer(access, address, bytes);
  if (!read) {
    wipe_failed_read(bytes);
    co_return std::unexpected(std::move(read).error().context("Deserialize node block failed"));
  }
  VOSSEL_LOG(base::kLogDebug, kBlockLogTarget, "Converting v2 block data format when deserializing block");
  auto converted = convert_intermediate_layout(bytes);
  if (!converted) co_return std::unexpected(std::move(converted).error());
  co_return NodeBlock::from_converted(std::move(*converted));
}

// Fills the block's names from the cache or the store. The block's lock is not held during the
// read, so two callers may both fetch the table; the first to relock installs it and the other's
// bytes are dropped.
asio::awaitable<StateResult<void>> read_block_name_table(State& /*state*/, const StoreAccess& access, NodeBlock& block) {
  Hash32 address;
  {
    std::shared_lock guard(block.lock);
    address = block.content.image.name_table_address();
  }
  std::optional<std::vector<std::uint8_t>> held;
  // A zero address bypasses the cache both here and when keeping the bytes.
  if (!is_zero_hash(address)) held = block_image_cache::held_record(access, address);
  if (!held) {
    auto bytes = co_await poll_read_immutable_data(access, address, NODE_NAME_MAX_SIZE);
    if (!bytes) co_return std::unexpected(std::move(bytes).error().context("Deserialize deprecated name table failed"));
    if (!is_zero_hash(address)) block_image_cache::keep_record(access, address, *bytes);
    held = std::move(*bytes);
  }
  std::unique_lock guard(block.lock);
  // Installing twice would undo changes made since the first time: serialize_node_block compacts
  // the names and the image together, and the old table would no longer fit the image's offsets.
  if (!block.names_loaded.load(std::memory_order_acquire)) {
    block.content.names = std::move(*held);
    // Set last, with release order: callers test this flag without the block's lock, and seeing
    // true must mean the names are in place.
    block.names_loaded.store(true, std::memory_order_release);
  }
  co_return StateResult<void>{};
}

// The name lookups below read content.names as it is and load nothing, so a block meant for them
// should come from here.
asio::awaitable<StateResult<SharedNodeBlock>> get_state_node_block_with_names(State& state, const StoreAccess& access,
                                                                              std::uint32_t index) {
  auto block = co_await get_state_node_block(state, access, index);
  if (!block) co_return block;
  if ((*block)->names_loaded.load(std::memory_order_acquire)) co_return block;
  auto names = co_await read_block_name_table(state, access, **block);
  if (!names) co_return std::unexpected(std::move(names).error());
  co_return block;
}

namespace {

// The caller holds the block's lock.
StateResult<std::string_view> stored_name_of(const NodeBlockContent& content, const Node& n) {
  // The result is a view, so callers copy it into a string before releasing the lock; compaction
  // may replace the names right after.
  return resolve_node_name(content.names, n.name_offset, n.name_length);
}

// Silent form of the check, used by read_node_and_name; check_usable_name adds a warning to the
// log.
StateResult<void> usable_name(const std::string& name) {
  if (validate_node_name(name)) return {};
  return std::unexpected(StateErrorSet::make(error_set::InvalidPath{name}));
}

StateResult<void> check_usable_name(const std::string& name) {
  auto usable = usable_name(name);
  if (!usable)
    VOSSEL_LOG(base::kLogWarn, kBlockLogTarget, "Ignoring a stored node name that is not a valid path component: " + name);
  return usable;
}

}  // namespace

// Gives the name as stored, without testing that it is a valid path component.
StateResult<std::string> lookup_stored_node_name_in_block(const NodeBlock& block, std::uint32_t slot) {
  std::shared_lock guard(block.lock);
  auto name = stored_name_of(block.content, block.content.image.node(slot));
  if (!name) return std::unexpected(std::move(name).error());
  return std::string(*name);
}

StateResult<std::string> lookup_node_name_in_block(const NodeBlock& block, std::uint32_t slot) {
  auto name = lookup_stored_node_name_in_block(block, slot);
  if (!name) return name;
  // Runs after the block's lock is released, so the warning is not logged under it.
  if (auto usable = check_usable_name(*name); !usable) return std::unexpected(std::move(usable).error());
  return name;
}

// Node and name are read under one hold, so the offset and the table it points into belong
// together. On failure the outputs may already be changed: an unresolved name leaves node written,
// and an invalid one leaves both written.
StateResult<void> read_node_and_name(const NodeBlock& block, std::uint32_t slot, Node& node, std::string& name) {
  {
    std::shared_lock guard(block.lock);
    node = block.content.image.node(slot);
    auto stored = stored_name_of(block.content, node);
    if (!stored) return std::unexpected(std::move(stored).error());
    name.assign(*stored);
  }
  return usable_name(name);
}

// --- File-metadata blocks ---------------------------------------------------

asio::awaitable<StateResult<SharedFileMetadataBlock>> get_file_metadata_block(State& state, const StoreAccess& access,
                                                                              std::uint32_t index) {
  {
    std::shared_lock guard(state.table_lock);
    if (index < state.table.metadata_blocks.size())
      if (auto block = state.table.metadata_blocks[index].lock()) co_return block;
  }
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  if (index >= tree->block_count) co_return std::unexpected(invalid_block_index(index));
  auto load_lock = co_await state.block_load_lock(index).lock();
  if (!load_lock)
    co_return std::unexpected(internal_error("block load lock was cancelled").context("Failed to deserialize metadata"));
  {
    std::unique_lock guard(state.table_lock);
    if (index < state.table.metadata_blocks.size())
      if (auto block = state.table.metadata_blocks[index].lock()) co_return block;
    // Sized under the exclusive lock already held for the second look.
    if (state.table.metadata_blocks.size() < tree->block_count) state.table.metadata_blocks.resize(tree->block_count);
  }
  auto list = co_await get_block_list(state, access, ListKind::FileMetadata, tree->file_metadata_block_list,
                                      tree->block_count);
  if (!list) co_return std::unexpected(std::move(list).error());
  // Without a stored address the block stays as constructed, and the caller still gets a block
  // rather than null.
  auto block = std::make_shared<FileMetadataBlock>();
  if (index < list->size() && !is_zero_hash((*list)[index])) {
    // A block stored in the earlier, shorter layout is converted.
    auto read = co_await read_file_metadata_block(access, (*list)[index]);
    if (!read) co_return std::unexpected(std::move(read).error().context("Failed to deserialize file metadata block"));
    block->image.bytes = std::move(*read);
  }
  // A block as the state keeps it starts with a zero word, whatever the
  // stored block held there.
  wrap_file_metadata_block(block->image.bytes);
  std::unique_lock guard(state.table_lock);
  if (state.table.metadata_blocks.size() <= index) state.table.metadata_blocks.resize(std::size_t{index} + 1);
  // table_lock was free during the reads, so an entry that appeared meanwhile is returned and the
  // new block is dropped.
  if (auto existing = state.table.metadata_blocks[index].lock()) co_return existing;
  state.table.metadata_blocks[index] = block;
  co_return block;
}

// Has three outcomes: a block that is in memory, a null pointer when it is known that none is
// stored, and nullopt when only fetch_file_metadata_block can tell.
std::optional<SharedFileMetadataBlock> find_fetched_file_metadata_block(State& state, std::uint32_t index) {
  std::shared_lock guard(state.table_lock);
  return find_fetched_file_metadata_block_locked(state.table, index);
}

// For callers that already hold table_lock. Its tests mirror those in fetch_file_metadata_block,
// and a change to one belongs in both.
std::optional<SharedFileMetadataBlock> find_fetched_file_metadata_block_locked(const BlockTable& t,
                                                                               std::uint32_t index) {
  if (index < t.metadata_blocks.size())
    if (auto block = t.metadata_blocks[index].lock()) return block;
  // Without a tree, or past its count, the answer needs the tree's load or
  // its error.
  if (!t.tree || index >= t.tree->block_count) return std::nullopt;
  if (is_zero_hash(t.tree->file_metadata_block_list)) return SharedFileMetadataBlock{};
  // The bound itself is included: with a bound of 40, index 40 answers null here while 39 goes on
  // to the list.
  if (t.new_block_bound && *t.new_block_bound <= index) return SharedFileMetadataBlock{};
  // The tree names a stored list, so an empty one here is simply not loaded yet and proves nothing
  // about the index.
  if (t.file_metadata_block_list.empty()) return std::nullopt;
  if (index < t.file_metadata_block_list.size() && !is_zero_hash(t.file_metadata_block_list[index]))
    return std::nullopt;
  return SharedFileMetadataBlock{};
}

// Unlike get_file_metadata_block, answers with a null block and no error when the held state shows
// that none is stored, so callers must test the pointer as well as the result.
asio::awaitable<StateResult<SharedFileMetadataBlock>> fetch_file_metadata_block(State& state,
                                                                                const StoreAccess& access,
                                                                                std::uint32_t index) {
  {
    std::shared_lock guard(state.table_lock);
    if (index < state.table.metadata_blocks.size())
      if (auto block = state.table.metadata_blocks[index].lock()) co_return block;
  }
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  if (index >= tree->block_count) co_return std::unexpected(invalid_block_index(index));
  bool load = false;
  {
    std::shared_lock guard(state.table_lock);
    const BlockTable& t = state.table;
    if (index < t.metadata_blocks.size())
      if (auto block = t.metadata_blocks[index].lock()) co_return block;
    // Without a tree in the table the absence of a block can't be shown, so the full load decides.
    if (!t.tree) {
      load = true;
    } else if (is_zero_hash(t.tree->file_metadata_block_list)) {
      load = false;
    } else if (t.new_block_bound && *t.new_block_bound <= index) {
      load = false;
    } else if (t.file_metadata_block_list.empty()) {
      load = true;
    } else {
      load = index < t.file_metadata_block_list.size() && !is_zero_hash(t.file_metadata_block_list[index]);
    }
  }
  if (!load) co_return SharedFileMetadataBlock{};
  auto block = co_await get_file_metadata_block(state, access, index);
  if (!block) co_return block;
  std::unique_lock guard(state.table_lock);
  const auto& list = state.table.file_metadata_block_list;
  // The list is looked at again because the load may just have brought it in. If it turns out to
  // hold zero for this index, the block was newly made rather than read, and it is returned
  // without being passed on here.
  if (index < list.size() && !is_zero_hash(list[index])) state.keep_recent_file_metadata_block(*block);
  co_return block;
}

}  // namespace vossel::state
