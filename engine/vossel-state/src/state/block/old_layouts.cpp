/*
 * Converts two older node block layouts into the current image. Both paths copy the shared header
 * fields, then decode fixed-size records one slot at a time and write them back as current nodes.
 * The oldest layout keeps names inside its records or in the old hash table, so its conversion
 * also builds a new name table; the intermediate one already points to a table by address, so its
 * names are left to be loaded later. A size mismatch or a bad record fails the whole block.
 */
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/node_name.hpp"

namespace vossel::state {

namespace {

constexpr std::size_t kOldestRecordSize = 128;
constexpr std::size_t kOldestRecords = 511;
constexpr std::size_t kIntermediateRecordSize = 88;

// The five u32 fields both older layouts share with the current header.
void copy_header_fields(std::span<const std::uint8_t> bytes, BlockImage& image) {
  // The reads follow the stored order of the fields, so these lines cannot be rearranged.
  base::ByteReader r(bytes);
  image.set_flags_word(r.u32());
  image.set_high_water(r.u32());
  image.set_free_count(static_cast<std::int32_t>(r.u32()));
  image.set_free_head(r.u32());
  image.set_next_free_block(r.u32());
  image.set_format_version(1);
}

StateErrorSet corrupt(std::string text) { return internal_error(std::move(text)); }

}  // namespace

// Lets a caller find out whether converting the block needs the old name table. The flags are the
// first two bytes of each 128-byte record after the 32-byte header, so record 2 is checked at 32 +
// 256 = 288.
bool oldest_layout_uses_old_names(std::span<const std::uint8_t> bytes) {
  for (std::size_t n = 0; n < kOldestRecords; ++n) {
    const auto flags = base::load_le<std::uint16_t>(bytes, 32 + n * kOldestRecordSize);
    if (flags && (*flags & node_flags::ExternalNameDeprecated) != 0) return true;
  }
  return false;
}

StateResult<ConvertedBlock> convert_oldest_layout(std::span<const std::uint8_t> bytes, const OldNameTable& old_names) {
  if (bytes.size() != kOldestBlockSize) return std::unexpected(corrupt("v0 block size"));
  // The names are rebuilt below, so the block is marked as having them loaded.
  ConvertedBlock out{BlockImage(), {}, true};
  copy_header_fields(bytes, out.image);
  // This layout holds 511 records, one fewer than the current block, so slot 511 keeps its initial
  // bytes.
  for (std::uint32_t slot = 0; slot < kOldestRecords; ++slot) {
    base::ByteReader r(bytes.subspan(32 + slot * kOldestRecordSize, kOldestRecordSize));
    Node n;
    n.flags = r.u16();
    n.mode = r.u16();
    r.skip(4);
    n.child = r.u32();
    n.parent = r.u32();
    n.sibling = r.u32();
    const std::size_t name_at = r.position();  // 20
    // Bytes 20 to 62 of the record hold either an inline name or, in the first eight, a key; the
    // flag tested further down says which. They are read as a key first and the inline case goes
    // back to name_at.
    const std::uint64_t first_key = r.u64();
    r.seek(63);
    const std::uint8_t inline_length = r.u8();
    const std::uint64_t second_key = r.u64();  // at 64
    n.size = r.u64();                          // at 72
    n.address = r.array<48>();                 // at 80
    if (!r.at_end()) return std::unexpected(corrupt("v0 block record"));

    std::string name;
    if ((n.flags & node_flags::ExternalNameDeprecated) == 0) {
      // Between offset 20 and the length byte at 63 there is room for 43 bytes, so 44 or more
      // would run into the fields after the name.
      if (inline_length >= 44) return std::unexpected(corrupt("v0 inline name length"));
      const auto bytes_at = bytes.subspan(32 + slot * kOldestRecordSize + name_at, inline_length);
      name.assign(reinterpret_cast<const char*>(bytes_at.data()), bytes_at.size());
      if (!error_set::is_valid_utf8(name)) return std::unexpected(corrupt("Invalid UTF-8 string"));
    } else {
      // The second key is tried when the first finds nothing. If both fail, the node is kept with
      // an empty name.
      name = lookup_old_name(old_names, first_key);
      if (name.empty()) name = lookup_old_name(old_names, second_key);
    }
    if (out.names.size() + name.size() > NODE_NAME_MAX_SIZE) return std::unexpected(corrupt("v0 name table size"));
    // Taken before the append, so it points at the first byte of this name; an empty name gets the
    // current end and length 0.
    n.name_offset = static_cast<std::uint32_t>(out.names.size());
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.name_hash = hash_node_name(name);
    out.names.insert(out.names.end(), name.begin(), name.end());
    out.image.set_node(slot, n);
  }
  return out;
}

StateResult<ConvertedBlock> convert_intermediate_layout(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kIntermediateBlockSize) return std::unexpected(corrupt("v2 block size"));
  // No names are read here; the false tells from_converted that they still have to be loaded
  // through the table address copied below.
  ConvertedBlock out{BlockImage(), {}, false};
  copy_header_fields(bytes, out.image);
  base::ByteReader header(bytes.subspan(32, 32));
  out.image.set_name_table_address(header.array<32>());
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
    base::ByteReader r(bytes.subspan(128 + slot * kIntermediateRecordSize, kIntermediateRecordSize));
    const std::uint32_t f = r.u32();
    const std::uint32_t child = r.u32();
    Node n;
    // Old bit 8 is Discarded, bits 0 and 1 stay, bits 15 to 26 become 3 to 14.
    n.flags = static_cast<std::uint16_t>(((f & 0x100) << 7) | (f & 0x3) | ((f >> 12) & 0x7FF8));
    n.mode = (f & 0x10) != 0 ? 1 : 0;
    // With bit 0 set the stored child value is dropped and the node gets 0.
    n.child = (f & 0x1) != 0 ? 0 : child;
    n.parent = r.u32();
    n.sibling = r.u32();
    n.name_offset = r.u32();
    n.name_length = r.u32();
    n.name_hash = r.u64();
    n.size = r.u64();
    n.address = r.array<48>();
    // The fields add up to 24 + 16 + 48 = 88 bytes, the record size, so a field added or removed
    // above makes this check fail.
    if (!r.at_end()) return std::unexpected(corrupt("v2 block record"));
    out.image.set_node(slot, n);
  }
  return out;
}

}  // namespace vossel::state
