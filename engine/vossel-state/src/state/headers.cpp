/*
 * Turns the state header and the tree header into fixed-size byte blocks and back. Nothing in the
 * bytes names a field, so both sides of a pair must list the fields in the same order and change
 * together. Decoding reads the whole block first and then rejects it for left-over bytes, a wrong
 * magic or an unsupported format number.
 */
#include "vossel/state/headers.hpp"

#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/state/node.hpp"

namespace vossel::state {

// Leaves magic, version and flags as read; decode_state_header is the step that judges them.
StateResult<StateHeader> parse_state_header(std::span<const std::uint8_t> bytes) {
  base::ByteReader r(bytes);
  StateHeader h;
  h.magic = r.u32();
  h.version = r.u32();
  h.flags = r.u32();
  h.reserved_a = r.array<12>();
  h.revision_number = r.u64();
  h.base_state = r.array<32>();
  h.second_state = r.array<32>();
  h.tree = r.array<32>();
  h.revision_metadata = r.array<32>();
  h.link_list = r.array<32>();
  h.link_merge_state = r.array<32>();
  h.reserved_b = r.array<96>();
  if (!r.at_end()) return std::unexpected(internal_error("Corrupt header"));
  return h;
}

StateResult<StateHeader> decode_state_header(std::span<const std::uint8_t> bytes) {
  auto h = parse_state_header(bytes);
  if (!h) return h;
  if (h->magic != kStateHeaderMagic) return std::unexpected(internal_error("Corrupt header"));
  if (h->version == 1 || h->version == 2) {
    // Bits outside the mask are dropped here as they are on encoding, so they do not survive a
    // round trip.
    h->flags &= kStateFlagsKept;
    return h;
  }
  // Versions 3 to 4094 get the upgrade message: 7 gives "Upgrade format: 7", while 0 or 4095 falls
  // through to "Invalid format".
  if (h->version >= 3 && h->version <= 4094)
    return std::unexpected(internal_error("Upgrade format: " + std::to_string(h->version)));
  return std::unexpected(internal_error("Invalid format: " + std::to_string(h->version)));
}

std::array<std::uint8_t, kStateHeaderSize> encode_state_header(const StateHeader& h) {
  std::array<std::uint8_t, kStateHeaderSize> out{};
  base::FixedByteWriter w(out);
  w.u32(kStateHeaderMagic);
  // Written from the constant, not from h.version, so a header decoded from another accepted
  // version is stored under this one.
  w.u32(kStateHeaderVersion);
  // The dirty bit is masked out of the bytes only; h itself keeps it.
  w.u32(h.flags & kStateFlagsKept & ~kStateFlagDirty);
  w.bytes(h.reserved_a);
  w.u64(h.revision_number);
  w.bytes(h.base_state);
  w.bytes(h.second_state);
  w.bytes(h.tree);
  w.bytes(h.revision_metadata);
  w.bytes(h.link_list);
  w.bytes(h.link_merge_state);
  w.bytes(h.reserved_b);
  return out;
}

TreeHeader TreeHeader::new_tree() {
  TreeHeader t;
  t.magic = kTreeHeaderMagic;
  t.format = 1;
  t.block_count = 1;
  return t;
}

StateResult<TreeHeader> decode_tree_header(std::span<const std::uint8_t> bytes) {
  base::ByteReader r(bytes);
  TreeHeader t;
  t.magic = r.u32();
  t.format = r.u32();
  t.flags = r.u32();
  t.block_count = r.u32();
  t.reserved_a = r.u32();
  t.first_free_block = r.u32();
  t.reserved_b = r.u64();
  t.reserved_address = r.array<32>();
  t.node_block_list = r.array<32>();
  t.old_name_table = r.array<32>();
  t.file_metadata_block_list = r.array<32>();
  t.delta_block = r.array<32>();
  t.reserved_addresses = r.array<96>();
  if (!r.at_end() || t.magic != kTreeHeaderMagic) return std::unexpected(internal_error("Tree corrupt header"));
  if (t.format != 1) return std::unexpected(internal_error("Tree invalid format: " + std::to_string(t.format)));
  // A count equal to the limit still passes. The check comes last, once magic and format have
  // shown that this field means a block count.
  if (t.block_count > kMaxBlockCount)
    return std::unexpected(StateErrorSet::make(error_set::Oversized{
        "tree block count " + std::to_string(t.block_count) + " exceeds limit " + std::to_string(kMaxBlockCount)}));
  return t;
}

std::array<std::uint8_t, kTreeHeaderSize> encode_tree_header(const TreeHeader& t) {
  std::array<std::uint8_t, kTreeHeaderSize> out{};
  base::FixedByteWriter w(out);
  // Unlike the state header, magic and format come from the struct, so t should stem from new_tree
  // or decode_tree_header.
  w.u32(t.magic);
  w.u32(t.format);
  w.u32(t.flags);
  w.u32(t.block_count);
  w.u32(t.reserved_a);
  w.u32(t.first_free_block);
  w.u64(t.reserved_b);
  w.bytes(t.reserved_address);
  w.bytes(t.node_block_list);
  w.bytes(t.old_name_table);
  w.bytes(t.file_metadata_block_list);
  w.bytes(t.delta_block);
  w.bytes(t.reserved_addresses);
  return out;
}

}  // namespace vossel::state
