/*
 * Saves the per-link merge entries of a state as one record and reads them back. The record is
 * stored apart from the state, whose header holds just its address, so storing goes from encoding
 * to writing the record to setting the address, and reading takes the same path in reverse.
 */
#include "vossel/link/link_merge_state.hpp"

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/state/store_access.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {

// Each entry is written as 84 bytes: 4 + 4 for the node and a zero word, 16 + 16 + 32 for the ids
// and signature, and 3 * 4 for the last fields. The order and widths must match
// `decode_link_merge_state`.
std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeStateEntry> entries) {
  base::ByteWriter w(kLinkMergeStateHeaderSize + kLinkMergeStateEntrySize * entries.size());
  w.u32(static_cast<std::uint32_t>(entries.size()));
  w.u32(0);
  for (const auto& e : entries) {
    w.u32(e.node);
    w.u32(0);
    w.bytes(e.entry.link_id);
    w.bytes(e.entry.branch);
    w.bytes(e.entry.signature);
    w.u32(e.entry.local_node);
    w.u32(e.entry.flags);
    w.u32(e.entry.reserved);
  }
  return w.take();
}

std::vector<LinkMergeStateEntry> decode_link_merge_state(std::span<const std::uint8_t> bytes) {
  std::vector<LinkMergeStateEntry> out;
  if (bytes.size() < kLinkMergeStateHeaderSize) return out;
  base::ByteReader r(bytes);
  const std::uint32_t count = r.u32();
  r.skip(4);
  const std::size_t whole = (bytes.size() - kLinkMergeStateHeaderSize) / kLinkMergeStateEntrySize;
  // The smaller number wins: a count of 3 over bytes that hold two and a half entries gives 2, and
  // bytes beyond the count are ignored. The cap also keeps `resize` within what the input can
  // fill.
  const std::size_t take = std::min<std::size_t>(count, whole);
  out.resize(take);
  for (auto& e : out) {
    e.node = r.u32();
    r.skip(4);
    e.entry.link_id = r.array<16>();
    e.entry.branch = r.array<16>();
    e.entry.signature = r.array<32>();
    e.entry.local_node = r.u32();
    e.entry.flags = r.u32();
    e.entry.reserved = r.u32();
  }
  return out;
}

state::Hash32 read_link_merge_state_address(const state::State& state) { return state.header().link_merge_state; }

void set_link_merge_state_address(state::State& state, const state::Hash32& address) {
  state.update_header([&](state::StateHeader& h) {
    h.link_merge_state = address;
    // Set together with the address, so that the header change is marked as still to be saved.
    h.flags |= state::kStateFlagDirty;
  });
}

asio::awaitable<StateResult<void>> store_link_merge_state(state::State& state, const state::StoreAccess& access,
                                                          std::span<const LinkMergeStateEntry> entries) {
  const auto bytes = encode_link_merge_state(entries);
  auto stored = co_await state::store_state_record(access, bytes);
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize link merge state"));
  // Comes last, so a failed write leaves the header on its former address. An empty list also gets
  // a record, made of the header alone.
  set_link_merge_state_address(state, *stored);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<std::vector<LinkMergeStateEntry>>> read_link_merge_state(state::State& state,
                                                                                     const state::StoreAccess& access) {
  const state::Hash32 address = read_link_merge_state_address(state);
  // A zero address means that no record was ever set, which reads as an empty list and not as an
  // error.
  if (state::is_zero_hash(address)) co_return std::vector<LinkMergeStateEntry>{};
  auto bytes = co_await state::poll_read_immutable_data(access, address, std::nullopt);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context("Failed to read link merge state"));
  co_return decode_link_merge_state(*bytes);
}

}  // namespace vossel::link
