/*
 * Holds a state in memory and loads its parts when they are needed. The header and the table,
 * which has the address, the tree header and the blocks, are guarded by separate locks, and the
 * functions here take one after the other without nesting them. open_state_header creates the
 * object from a stored header; the tree header follows at its first use and is then kept in the
 * table. No lock is held while a read from the store is awaited.
 */
#include "vossel/state/state.hpp"

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

// The capacity is raised to at least 1, because keep_in_ring divides by it.
State::State(StateHeader header, Hash32 address, bool rewrite_all, std::size_t recent_capacity)
    : header_(header), rewrite_all_(rewrite_all), recent_capacity_(std::max<std::size_t>(recent_capacity, 1)) {
  table.address = address;
}

// Returns a copy, so a caller sees fields that belong together and holds no lock while using them.
StateHeader State::header() const {
  std::shared_lock guard(header_lock_);
  return header_;
}

void State::mark_dirty() {
  std::unique_lock guard(header_lock_);
  header_.flags |= kStateFlagDirty;
}

bool State::dirty() const {
  std::shared_lock guard(header_lock_);
  return (header_.flags & kStateFlagDirty) != 0;
}

// The locks are created on first use, once even when several threads ask together. The low eight
// bits of the index choose the lock, so blocks 3 and 259 share one: sharing costs some waiting,
// while the same block gets the same lock each time.
storage::AsyncMutex& State::block_load_lock(std::uint32_t index) {
  std::call_once(load_locks_once_, [this] { load_locks_ = std::make_unique<std::array<storage::AsyncMutex, kBlockLoadLocks>>(); });
  return (*load_locks_)[index & 0xFF];
}

namespace {
// Keeps the last added items alive. An item already present, compared by pointer, is left in its
// place, so the oldest addition goes first, however recently it was used. With capacity 3, A, B
// and C held and the counter at 0, D replaces A and E then replaces B. Takes no lock; the ring
// belongs to the table, so callers have to guard it.
template <class T>
void keep_in_ring(std::vector<std::shared_ptr<T>>& ring, std::uint64_t& counter, std::size_t capacity,
                  const std::shared_ptr<T>& item) {
  if (std::find(ring.begin(), ring.end(), item) != ring.end()) return;
  if (ring.size() < capacity) {
    ring.push_back(item);
    return;
  }
  ring[counter % capacity] = item;
  ++counter;
}
}  // namespace

void State::keep_recent_node_block(const SharedNodeBlock& block) {
  keep_in_ring(table.recent, table.recent_counter, recent_capacity_, block);
}

void State::keep_recent_file_metadata_block(const SharedFileMetadataBlock& block) {
  keep_in_ring(table.recent_metadata, table.recent_metadata_counter, kRecentFileMetadataBlocks, block);
}

// A zero address stands for a state not stored yet and gives a blank one without a read. A missing
// address or payload becomes NotFound with its own context. Authentication, authorisation and
// slow-down errors pass unchanged, so callers can still react to their kind, and all others end up
// as Internal.
asio::awaitable<StateResult<SharedState>> open_state_header(const StoreAccess& access, const Hash32& address) {
  if (is_zero_hash(address)) co_return std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::array<std::uint8_t, kStateHeaderSize> bytes{};
  auto read = co_await read_immutable_into_buffer(access, address, bytes);
  if (!read) {
    StateErrorSet error = std::move(read).error();
    if (error.is<error_set::AddressNotFound>()) {
      StateErrorSet mapped = StateErrorSet::make(error_set::NotFound{});
      co_return std::unexpected(std::move(mapped).context("state data address not found"));
    }
    if (error.is<error_set::PayloadNotFound>()) {
      StateErrorSet mapped = StateErrorSet::make(error_set::NotFound{});
      co_return std::unexpected(std::move(mapped).context("state data payload not found"));
    }
    if (error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>() ||
        error.is<error_set::SlowDown>())
      co_return std::unexpected(std::move(error));
    // An error that is already Internal is not wrapped a second time; it only gains the context
    // below.
    if (error.kind() != error_set::KindId::Internal) error = error_set::wrap_internal_error<StateErrorSet>(error_set::erase_error(std::move(error)));
    co_return std::unexpected(std::move(error).context("Failed to read state data"));
  }
  auto header = decode_state_header(bytes);
  if (!header) co_return std::unexpected(std::move(header).error());
  const bool rewrite_all = header->version == 1;
  co_return std::make_shared<State>(*header, address, rewrite_all);
}

bool state_tree_loaded(const State& state) {
  std::shared_lock guard(state.table_lock);
  return state.table.tree.has_value();
}

// Returns the cached tree header or loads it. Two callers may both find it absent and both read
// it; the first to take the exclusive lock stores its copy, and the other returns that one.
asio::awaitable<StateResult<TreeHeader>> load_state_tree_header(State& state, const StoreAccess& access) {
  {
    std::shared_lock guard(state.table_lock);
    if (state.table.tree) co_return *state.table.tree;
  }
  const Hash32 tree_address = state.header().tree;
  if (is_zero_hash(tree_address)) {
    std::unique_lock guard(state.table_lock);
    // Asked again because another caller may have created the tree between the two locks; without
    // this, a second block entry would be appended to the table.
    if (!state.table.tree) {
      state.table.tree = TreeHeader::new_tree();
      state.table.blocks.emplace_back();
    }
    co_return *state.table.tree;
  }
  std::array<std::uint8_t, kTreeHeaderSize> bytes{};
  auto read = co_await read_immutable_into_buffer(access, tree_address, bytes);
  if (!read) co_return std::unexpected(std::move(read).error().context("Failed to deserialize tree"));
  auto tree = decode_tree_header(bytes);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  std::unique_lock guard(state.table_lock);
  if (!state.table.tree) state.table.tree = *tree;
  co_return *state.table.tree;
}

Hash32 read_state_header_digest(const State& state) { return state.header().revision_metadata; }

// Keeps the flag and the address in step: a zero address clears the flag and any other sets it.
void set_second_state_address(State& state, const Hash32& address) {
  state.update_header([&](StateHeader& h) {
    h.second_state = address;
    if (is_zero_hash(address)) {
      h.flags &= ~kStateFlagSecondAddress;
    } else {
      h.flags |= kStateFlagSecondAddress;
    }
    h.flags |= kStateFlagDirty;
  });
}

// A state with a revision number is referred to by its own address, one without by the revision it
// is based on.
Hash32 read_state_reference_hash(const State& state) {
  const StateHeader h = state.header();
  if (h.revision_number != 0) {
    std::shared_lock guard(state.table_lock);
    return state.table.address;
  }
  return h.base_state;
}

RevisionSnapshot capture_revision_snapshot(const std::array<std::uint8_t, 16>& identifier, SharedState state) {
  RevisionSnapshot snapshot;
  snapshot.identifier = identifier;
  {
    // The guard must end before the state is reset below, since that may destroy the state
    // together with this lock.
    std::shared_lock guard(state->table_lock);
    snapshot.state_id = state->table.address;
  }
  snapshot.revision_number = state->header().revision_number;
  snapshot.base_state = state->header().base_state;
  snapshot.second_state = state->header().second_state;
  // A parameter may outlive the call until the caller's full expression ends.
  state.reset();
  return snapshot;
}

asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_delta_block(State& state, const StoreAccess& access) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto bytes = co_await poll_read_immutable_data(access, tree->delta_block, kLargestStateRecord);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context("Failed to deserialize delta block"));
  co_return std::move(*bytes);
}

// Entries are 12 bytes each: two 32-bit and two 16-bit fields. The scan is linear and the first
// entry for the node wins. A shorter tail is ignored, so 30 bytes hold two entries and 6 unread
// bytes.
std::optional<DeltaEntry> find_delta_entry(std::span<const std::uint8_t> bytes, NodeId node) {
  base::ByteReader r(bytes);
  while (r.remaining() >= 12) {
    DeltaEntry e;
    e.node = r.u32();
    e.value = r.u32();
    e.first = r.u16();
    e.second = r.u16();
    if (e.node == node) return e;
  }
  return std::nullopt;
}

}  // namespace vossel::state
