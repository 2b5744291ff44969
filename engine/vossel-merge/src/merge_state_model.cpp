/*
 * Reads and edits the merge part of a state header, and converts the list of link merge entries to
 * and from the blob the header names by address. The setters change the header through
 * update_header and leave storing the state to the caller. Link entries are written in two steps,
 * the blob first and then its address into the header; reading follows that address back. A zero
 * address stands for no entries.
 */
#include "vossel/merge/merge_state_model.hpp"

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/find/merge_state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::merge {

using error_set::MergeError;

// MergeKind numbers the kinds as the shared lookup does.
MergeKind merge_kind_of_state(const state::State& state) {
  return static_cast<MergeKind>(find::merge_kind_of_state(state.header()));
}

// Either sign is enough: a header with none of the merge marks still counts when it names a link
// merge state.
bool is_merge_in_progress(const state::StateHeader& header) {
  return (header.flags & kMergeInProgressMarks) != 0 || !state::is_zero_hash(header.link_merge_state);
}

bool is_merge_in_progress(const state::State& state) { return is_merge_in_progress(state.header()); }

bool has_merge_conflicts(const state::State& state) { return (state.header().flags & kMergeConflictsMark) != 0; }

void set_base_state_id(state::State& state, const Hash32& id) {
  state.update_header([&](state::StateHeader& h) {
    h.base_state = id;
    h.flags |= kHeaderChanged;
  });
}

// The mark follows the id: a zero id clears kMergeMark, another id sets it, so the flag and
// second_state agree after the call.
void set_merge_source_id(state::State& state, const Hash32& id) {
  state.update_header([&](state::StateHeader& h) {
    h.second_state = id;
    if (state::is_zero_hash(id))
      h.flags &= ~kMergeMark;
    else
      h.flags |= kMergeMark;
    h.flags |= kHeaderChanged;
  });
}

void mark_cherry_pick(state::State& state) {
  state.update_header([](state::StateHeader& h) { h.flags |= kCherryPickMark; });
}

void mark_revert(state::State& state) {
  state.update_header([](state::StateHeader& h) { h.flags |= kRevertMark; });
}

void mark_merge_conflicts(state::State& state) {
  state.update_header([](state::StateHeader& h) { h.flags |= kHeaderChanged | kMergeConflictsMark | kMergeMark; });
}

void set_link_merge_state_address(state::State& state, const Hash32& address) {
  state.update_header([&](state::StateHeader& h) {
    h.link_merge_state = address;
    h.flags |= kHeaderChanged;
  });
}

std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeStateEntry> entries) {
  base::ByteWriter w(8 + kLinkMergeStateEntrySize * entries.size());
  w.u64(entries.size());
  for (const auto& entry : entries) {
    w.u32(entry.link_node);
    w.u32(0);
    w.bytes(entry.link_entry);
  }
  return w.take();
}

// A blob shorter than its 8-byte count gives an empty list, and a cut one gives its whole entries:
// a count of 3 followed by bytes for two and a half entries yields two.
std::vector<LinkMergeStateEntry> decode_link_merge_state(std::span<const std::uint8_t> blob) {
  std::vector<LinkMergeStateEntry> out;
  if (blob.size() < 8) return out;
  base::ByteReader r(blob);
  const auto count = static_cast<std::uint32_t>(r.u64());
  for (std::uint32_t i = 0; i < count && r.remaining() >= kLinkMergeStateEntrySize; ++i) {
    LinkMergeStateEntry entry;
    entry.link_node = r.u32();
    (void)r.u32();
    entry.link_entry = r.array<kLinkEntrySize>();
    out.push_back(entry);
  }
  return out;
}

// A zero address answers with an empty list without reading the store, while a named blob that
// cannot be read is an error.
asio::awaitable<MergeResult<std::vector<LinkMergeStateEntry>>> read_link_merge_state(state::State& state,
                                                                                     const state::StoreAccess& access) {
  const Hash32 address = state.header().link_merge_state;
  if (state::is_zero_hash(address)) co_return std::vector<LinkMergeStateEntry>{};
  auto blob = co_await state::poll_read_immutable_data(access, address, 64ull << 20);
  if (!blob) co_return std::unexpected(MergeError(std::move(blob).error()).context("Failed to read link merge state"));
  co_return decode_link_merge_state(*blob);
}

// The header changes only once the blob is stored, so a failed store leaves the old address. An
// empty list still stores the 8-byte count and makes the header name that blob.
asio::awaitable<MergeResult<Hash32>> serialize_link_merge_state(state::State& state, const state::StoreAccess& access,
                                                                std::span<const LinkMergeStateEntry> entries) {
  const auto blob = encode_link_merge_state(entries);
  auto address = co_await state::store_state_record(access, blob);
  if (!address)
    co_return std::unexpected(MergeError(std::move(address).error()).context("Failed to serialize link merge state"));
  set_link_merge_state_address(state, *address);
  co_return *address;
}

// Each kept id fills the first 32 bytes of its record and the last 16 stay zero. Order and
// duplicates are kept; zero ids are dropped, so positions need not match the input's.
std::vector<std::array<std::uint8_t, 48>> collect_nonzero_ids(std::span<const Hash32> ids) {
  std::vector<std::array<std::uint8_t, 48>> out;
  for (const auto& id : ids) {
    if (state::is_zero_hash(id)) continue;
    std::array<std::uint8_t, 48> record{};
    std::copy(id.begin(), id.end(), record.begin());
    out.push_back(record);
  }
  return out;
}

}  // namespace vossel::merge
