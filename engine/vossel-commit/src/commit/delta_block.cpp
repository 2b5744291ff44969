/*
 * Turns the staged flags of nodes into fixed-size entries, gathers them in a shared buffer and
 * stores them as one block that the state's tree header names by its hash. Appends take the
 * buffer's lock; write_commit_delta_block then moves the bytes out, stores them and sets hash and
 * count. It has to run after the last append, since a later entry would not be in the block.
 */
#include "vossel/commit/delta_block.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

constexpr bool holds(std::uint16_t flags, std::uint16_t value) { return (flags & value) == value; }

}  // namespace

// The first match wins, as an entry has room for one action: a node staged as both add and copy is
// recorded as Add. A node that is only modified or merged gives Keep, and delta_change_flags_of
// tells the rest.
std::uint16_t delta_action_of(std::uint16_t flags) {
  using namespace state::node_flags;
  if (holds(flags, StagedDelete)) return state::change_action::Delete;
  if (holds(flags, StagedAdd)) return state::change_action::Add;
  if (holds(flags, StagedMove)) return state::change_action::Move;
  if (holds(flags, StagedCopy)) return state::change_action::Copy;
  return state::change_action::Keep;
}

std::uint16_t delta_change_flags_of(std::uint16_t flags) {
  std::uint16_t out = state::change_flags::None;
  if (holds(flags, state::node_flags::StagedModify)) out |= state::change_flags::Modify;
  if (holds(flags, state::node_flags::StagedMerge)) out |= state::change_flags::Merge;
  return out;
}

// Writes 4 + 4 + 2 + 2 = 12 bytes: node, a zero word, action, change flags. decode_delta_block
// relies on this order and these widths.
std::array<std::uint8_t, kDeltaEntrySize> encode_delta_entry(state::NodeId node, std::uint16_t node_flags) {
  std::array<std::uint8_t, kDeltaEntrySize> out{};
  base::FixedByteWriter w(out);
  w.u32(node);
  w.u32(0);
  w.u16(delta_action_of(node_flags));
  w.u16(delta_change_flags_of(node_flags));
  return out;
}

// Takes no lock itself: the caller must hold the one that guards `bytes`.
void append_delta_entry_locked(std::vector<std::uint8_t>& bytes, state::NodeId node, std::uint16_t node_flags) {
  const auto entry = encode_delta_entry(node, node_flags);
  bytes.insert(bytes.end(), entry.begin(), entry.end());
}

void append_delta_entry(DeltaBuffer& buffer, state::NodeId node, std::uint16_t node_flags) {
  // Encoded before the lock: the lock covers the append only.
  const auto entry = encode_delta_entry(node, node_flags);
  std::unique_lock guard(buffer.lock);
  buffer.bytes.insert(buffer.bytes.end(), entry.begin(), entry.end());
}

// Reads whole entries only and reports the rest instead of failing: 30 bytes give two entries of
// 12 and `trailing` = 6.
DecodedDeltaBlock decode_delta_block(std::span<const std::uint8_t> bytes) {
  DecodedDeltaBlock out;
  out.entries.reserve(bytes.size() / kDeltaEntrySize);
  base::ByteReader r(bytes);
  while (r.remaining() >= kDeltaEntrySize) {
    state::DeltaEntry e;
    e.node = r.u32();
    e.value = r.u32();
    e.first = r.u16();
    e.second = r.u16();
    out.entries.push_back(e);
  }
  out.trailing = r.remaining();
  return out;
}

asio::awaitable<state::StateResult<void>> set_state_delta_block(state::State& state, const state::StoreAccess& access,
                                                                const state::Hash32& hash, std::uint32_t count) {
  auto tree = co_await state::load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  // Locked after the co_await, so the lock is not held while the coroutine is suspended.
  std::unique_lock table(state.table_lock);
  // Loaded above and never dropped once installed.
  auto& held = *state.table.tree;
  // An equal hash returns before the dirty flag is set, so setting the same block twice does not
  // mark the tree as changed.
  if (held.delta_block == hash) co_return state::StateResult<void>{};
  held.delta_block = hash;
  held.reserved_a = count;
  held.flags |= state::kTreeFlagDirty;
  co_return state::StateResult<void>{};
}

asio::awaitable<CommitResult<void>> write_commit_delta_block(const state::StoreAccess& access, state::State& state,
                                                             DeltaBuffer& buffer) {
  std::vector<std::uint8_t> bytes;
  {
    std::unique_lock guard(buffer.lock);
    // Leaves the buffer empty, and the entries do not return to it if storing fails below.
    bytes = std::exchange(buffer.bytes, {});
  }
  const auto count = static_cast<std::uint32_t>(bytes.size() / kDeltaEntrySize);
  // Stays zero without entries and is still set below, so the header does not go on naming an
  // earlier block.
  state::Hash32 hash{};
  if (!bytes.empty()) {
    // Stored with the state records' fragment window (262,144 bytes).
    auto stored = co_await state::store_state_record(access, bytes);
    if (!stored)
      co_return std::unexpected(
          std::move(stored).error().into<error_set::CommitError>().context("Failed writing delta block to immutable store"));
    hash = *stored;
  }
  auto set = co_await set_state_delta_block(state, access, hash, count);
  if (!set)
    co_return std::unexpected(std::move(set).error().into<error_set::CommitError>().context("Failed setting delta block in state"));
  if (count != 0)
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Generated delta block with " + std::to_string(count) + " nodes");
  co_return CommitResult<void>{};
}

}  // namespace vossel::commit
