#pragma once
// The state object: one loaded revision state, shared by every task of the
// operations that use it. Node blocks and file-metadata blocks are loaded on
// first use and kept through weak block tables, the recent rings and the
// dirty queues.
//
// Locks, in the order they may be taken together:
//   1. the asynchronous locks (a block-load lock, then the node block list
//      lock, the file metadata list lock or the old name table lock), held
//      while the store is read;
//   2. `table_lock` (blocking reader-writer), held only for lookups and
//      updates of `table`, never across a suspension point;
//   3. a block's own lock (node_block.hpp).
// The header lock is taken with no other lock of the state held. No
// blocking lock is held across a suspension point.

#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vossel/state/block_format.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::state {

inline constexpr std::size_t kRecentNodeBlocks = 5'000;
inline constexpr std::size_t kRecentFileMetadataBlocks = 64;
inline constexpr std::size_t kBlockLoadLocks = 256;
inline constexpr const char* kBlockLogTarget = "vossel_revision::state::block";

struct DirtyNodeBlock {
  SharedNodeBlock block;
  std::uint32_t index = 0;
};

struct DirtyFileMetadataBlock {
  SharedFileMetadataBlock block;
  std::uint32_t index = 0;
};

// What `table_lock` guards.
struct BlockTable {
  std::optional<TreeHeader> tree;  // absent until loaded; flags bit 0 marks it changed
  std::vector<std::weak_ptr<NodeBlock>> blocks;
  std::vector<SharedNodeBlock> recent;  // at most the ring capacity
  std::uint64_t recent_counter = 0;     // insertions made while full
  std::vector<DirtyNodeBlock> dirty;
  std::vector<bool> block_bits;  // queued dirty, or read from the store
  std::vector<std::weak_ptr<FileMetadataBlock>> metadata_blocks;
  std::vector<SharedFileMetadataBlock> recent_metadata;
  std::uint64_t recent_metadata_counter = 0;
  std::vector<DirtyFileMetadataBlock> dirty_metadata;
  std::vector<Hash32> node_block_list;  // empty: not held
  std::vector<Hash32> file_metadata_block_list;
  std::shared_ptr<const OldNameTable> old_names;
  std::optional<std::vector<std::uint8_t>> link_list;  // the held list's stored bytes; none: not held
  Hash32 address{};  // the address the state was opened from or last stored at
  std::optional<std::uint32_t> new_block_bound;
};

// Node ids whose slots the next sweep releases with their subtrees. Safe
// for concurrent pushes while a sweep drains it.
class PendingReleaseQueue {
 public:
  void push(NodeId id) {
    std::lock_guard guard(lock_);
    ids_.push_back(id);
  }
  std::vector<NodeId> drain() {
    std::lock_guard guard(lock_);
    return std::exchange(ids_, {});
  }

 private:
  std::mutex lock_;
  std::vector<NodeId> ids_;
};

class State {
 public:
  // A state built from `header`; `rewrite_all` when it came from a version-1
  // header. `recent_capacity` is the node block ring size (tests use less).
  State(StateHeader header, Hash32 address, bool rewrite_all, std::size_t recent_capacity = kRecentNodeBlocks);

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Header, under the header lock.
  StateHeader header() const;
  template <class F>
  void update_header(F&& change) {
    std::unique_lock guard(header_lock_);
    change(header_);
  }
  // Sets the dirty bit of the header's flags word.
  void mark_dirty();
  bool dirty() const;

  bool rewrite_all() const { return rewrite_all_; }
  std::size_t recent_capacity() const { return recent_capacity_; }

  mutable std::shared_mutex table_lock;
  BlockTable table;  // guarded by table_lock

  // Lowest block index for slot allocation (all ones when unset).
  std::atomic<std::uint64_t> lowest_block_hint{~std::uint64_t{0}};
  // Raised by node cursors.
  std::atomic<std::uint64_t> child_listings{0};

  storage::AsyncMutex node_list_lock;
  storage::AsyncMutex file_metadata_list_lock;
  storage::AsyncMutex name_table_lock;
  // The node allocation permit (one).
  storage::AsyncMutex allocation_permit;
  // Lock i & 0xFF of block i's loading; created together on first use.
  storage::AsyncMutex& block_load_lock(std::uint32_t index);

  // Given by the operations that defer releases; a state as opened has none.
  std::atomic<std::shared_ptr<PendingReleaseQueue>> pending_release;
  // Raised after each batch of slots a sweep freed.
  std::atomic<std::uint32_t> freed_batches{0};
  // Ancestors a clear had to mark dirty again, and those re-marks that met
  // a discarded node.
  std::atomic<std::uint64_t> remarks{0};
  std::atomic<std::uint64_t> remarks_met_discarded{0};
  // Nodes a commit parked under a temporary name (guarded by parked_lock;
  // taken with no other lock held).
  std::mutex parked_lock;
  std::vector<NodeId> parked;

  // Puts `block` into the recent ring (no-op when it is there). Needs
  // `table_lock` held exclusively by the caller.
  void keep_recent_node_block(const SharedNodeBlock& block);
  void keep_recent_file_metadata_block(const SharedFileMetadataBlock& block);

 private:
  mutable std::shared_mutex header_lock_;
  StateHeader header_;  // guarded by header_lock_
  const bool rewrite_all_;
  const std::size_t recent_capacity_;
  std::once_flag load_locks_once_;
  std::unique_ptr<std::array<storage::AsyncMutex, kBlockLoadLocks>> load_locks_;
};

using SharedState = std::shared_ptr<State>;

// --- Headers ---------------------------------------------------------------

// Opens the state stored at `address` (the all-zero address gives a new
// empty state). Read errors: `AddressNotFound` and `PayloadNotFound` become
// `NotFound` with the context "state data address not found" / "state data
// payload not found"; `NotAuthenticated`, `NotAuthorized` and `SlowDown`
// pass; any other gets the context "Failed to read state data". Header
// checks as `decode_state_header`.
asio::awaitable<StateResult<SharedState>> open_state_header(const StoreAccess& access, const Hash32& address);

// The tree header, read from the store at most once per state object (the
// first loader installs it). A state without a tree gets a new tree of one
// block. Read errors get the context "Failed to deserialize tree".
asio::awaitable<StateResult<TreeHeader>> load_state_tree_header(State& state, const StoreAccess& access);

// Whether the tree header is in memory (loaded or created); when it is,
// `load_state_tree_header` gives it without suspending.
bool state_tree_loaded(const State& state);

// The revision metadata address (header offset 128).
Hash32 read_state_header_digest(const State& state);
// Writes the second state address, sets or clears flag bit 2 with it, and
// marks the state dirty.
void set_second_state_address(State& state, const Hash32& address);
// The state's own address when it is a committed revision, else its base.
Hash32 read_state_reference_hash(const State& state);

// A revision's identifier with the values of its state that it names.
struct RevisionSnapshot {
  std::array<std::uint8_t, 16> identifier{};
  Hash32 state_id{};                  // the address the state was opened from or last stored at
  std::uint64_t revision_number = 0;  // header bytes 24-31
  Hash32 base_state{};                // header bytes 32-63
  Hash32 second_state{};              // header bytes 64-95
};
// Reads the four values in separate lock holds (the id first), so a writer
// may change the state between them. Drops `state` before returning; the
// snapshot outlives it.
RevisionSnapshot capture_revision_snapshot(const std::array<std::uint8_t, 16>& identifier, SharedState state);

// The delta block's bytes (context "Failed to deserialize delta block").
asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_delta_block(State& state, const StoreAccess& access);
struct DeltaEntry {
  NodeId node = 0;
  std::uint32_t value = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
};
// The first whole 12-byte entry for `node`; a trailing partial entry is ignored.
std::optional<DeltaEntry> find_delta_entry(std::span<const std::uint8_t> bytes, NodeId node);

// --- Node blocks -----------------------------------------------------------

// The record of `id`; `Internal` "Invalid node" for INVALID before any read.
asio::awaitable<StateResult<Node>> read_state_node(State& state, const StoreAccess& access, NodeId id);
// Block `index` when it is in memory, else null; never loads or waits.
SharedNodeBlock find_loaded_node_block(State& state, std::uint32_t index);
// The loaded block `index` (loading it when it is not in memory).
asio::awaitable<StateResult<SharedNodeBlock>> get_state_node_block(State& state, const StoreAccess& access,
                                                                   std::uint32_t index);
// The same with the block's name table in memory.
asio::awaitable<StateResult<SharedNodeBlock>> get_state_node_block_with_names(State& state, const StoreAccess& access,
                                                                              std::uint32_t index);
// Loads block `index`: current layout, else the older layouts, else an empty
// block when it has no stored form. "Invalid block index: {}" past the count.
asio::awaitable<StateResult<SharedNodeBlock>> read_node_block(State& state, const StoreAccess& access,
                                                              std::uint32_t index);
// The node block list the state holds, read once (padded to `block_count`).
asio::awaitable<StateResult<std::vector<Hash32>>> get_node_block_list(State& state, const StoreAccess& access,
                                                                      const Hash32& address,
                                                                      std::uint32_t block_count);
// Reads a loaded block's name table (at most 4 MiB) into memory once.
asio::awaitable<StateResult<void>> read_block_name_table(State& state, const StoreAccess& access, NodeBlock& block);
// Converts a block stored in an older layout; the current layout's read
// already failed. "Deserialize node block failed" when neither older read fits.
asio::awaitable<StateResult<SharedNodeBlock>> decode_node_block(State& state, const StoreAccess& access,
                                                                const Hash32& address);

// The slot's stored name, as it is (diagnostics). The block's names must be
// loaded.
StateResult<std::string> lookup_stored_node_name_in_block(const NodeBlock& block, std::uint32_t slot);
// The slot's name for anything that builds paths: as above, and checked with
// `validate_node_name`; a name that fails is `InvalidPath` carrying the name,
// logged as a warning, so it never reaches a disk path.
StateResult<std::string> lookup_node_name_in_block(const NodeBlock& block, std::uint32_t slot);
// The slot's record into `node` and its name into `name` (reusing its
// storage), both copied in one hold of the read lock, so they always match;
// the name's error as `lookup_node_name_in_block` gives it, but nothing is
// logged: a child listing passes over discarded children whatever their
// names, and warns itself about a child it cannot hand out.
StateResult<void> read_node_and_name(const NodeBlock& block, std::uint32_t slot, Node& node, std::string& name);

// --- File-metadata blocks --------------------------------------------------

// The block, or nothing when it was never stored (its slots have no metadata).
asio::awaitable<StateResult<SharedFileMetadataBlock>> fetch_file_metadata_block(State& state,
                                                                                const StoreAccess& access,
                                                                                std::uint32_t index);
// The answer `fetch_file_metadata_block` would give, when the state holds
// everything that decides it (the block in memory, or a loaded tree and
// list that say it was never stored); nothing when it needs a read.
std::optional<SharedFileMetadataBlock> find_fetched_file_metadata_block(State& state, std::uint32_t index);
// The same answer from a table whose lock the caller holds (shared or
// exclusive).
std::optional<SharedFileMetadataBlock> find_fetched_file_metadata_block_locked(const BlockTable& table,
                                                                               std::uint32_t index);
// The block, loaded or created empty.
asio::awaitable<StateResult<SharedFileMetadataBlock>> get_file_metadata_block(State& state, const StoreAccess& access,
                                                                              std::uint32_t index);

// Puts block `index` on the state's list of changed metadata blocks once
// (storing the state writes it and takes it off again) and marks the state
// dirty, also when the block was queued already.
void queue_dirty_file_metadata_block(State& state, const SharedFileMetadataBlock& block, std::uint32_t index);

}  // namespace vossel::state
