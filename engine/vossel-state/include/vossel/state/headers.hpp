#pragma once
// The stored headers of a state: the 320-byte state header (whose content
// address names the whole state) and the 288-byte tree header it points to.
// Decoders check the magic, version / format and limits and give the state
// errors callers see; encoders write every byte, reserved fields included,
// so a header read and written again is byte for byte the same.

#include <array>
#include <cstdint>
#include <span>

#include "vossel/state/state_errors.hpp"

namespace vossel::state {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kStateHeaderSize = 320;
inline constexpr std::size_t kTreeHeaderSize = 288;
inline constexpr std::uint32_t kStateHeaderMagic = 0xD37A208E;
inline constexpr std::uint32_t kTreeHeaderMagic = 0x3C71BF05;
inline constexpr std::uint32_t kStateHeaderVersion = 2;

// Flag bits of the state header.
inline constexpr std::uint32_t kStateFlagDirty = 0x1;          // in memory only
inline constexpr std::uint32_t kStateFlagSecondAddress = 0x4;  // the second state address is set
// Bits that survive a read and a write; every other bit is cleared.
inline constexpr std::uint32_t kStateFlagsKept = 0x1E;

constexpr bool is_zero_hash(const Hash32& h) {
  for (auto b : h)
    if (b != 0) return false;
  return true;
}

struct StateHeader {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 12> reserved_a{};
  std::uint64_t revision_number = 0;
  Hash32 base_state{};
  Hash32 second_state{};
  Hash32 tree{};
  Hash32 revision_metadata{};
  Hash32 link_list{};
  Hash32 link_merge_state{};
  std::array<std::uint8_t, 96> reserved_b{};

  bool operator==(const StateHeader&) const = default;
};

// The fields of 320 bytes as they stand, without checks; `Internal`
// "Corrupt header" when `bytes` is not exactly 320 bytes long.
StateResult<StateHeader> parse_state_header(std::span<const std::uint8_t> bytes);

// A header read from the store: magic 0xD37A208E ("Corrupt header"), version
// 1 or 2 ("Upgrade format: {}" for 3 to 4,094, "Invalid format: {}" for 0 and
// from 4,095), then every flag bit but 1 to 4 cleared. All `Internal`.
StateResult<StateHeader> decode_state_header(std::span<const std::uint8_t> bytes);

// The stored form: magic, version 2, and the flags without the in-memory
// dirty bit and other unkept bits.
std::array<std::uint8_t, kStateHeaderSize> encode_state_header(const StateHeader& header);

// Tree header flag bit 0: changed since loaded. Stored set, never cleared.
inline constexpr std::uint32_t kTreeFlagDirty = 0x1;

struct TreeHeader {
  std::uint32_t magic = 0;
  std::uint32_t format = 0;
  std::uint32_t flags = 0;
  std::uint32_t block_count = 0;
  std::uint32_t reserved_a = 0;
  std::uint32_t first_free_block = 0;
  std::uint64_t reserved_b = 0;
  Hash32 reserved_address{};
  Hash32 node_block_list{};
  Hash32 old_name_table{};
  Hash32 file_metadata_block_list{};
  Hash32 delta_block{};
  std::array<std::uint8_t, 96> reserved_addresses{};

  // The tree of a state that has none yet: one block, first free block 0.
  static TreeHeader new_tree();

  bool operator==(const TreeHeader&) const = default;
};

// Checks in this order: magic ("Tree corrupt header"), format 1 ("Tree
// invalid format: {}"), both `Internal`; block count at most 1,000,000
// (`Oversized` "tree block count {} exceeds limit {}"). Flags are not checked.
// A record of another length is "Tree corrupt header".
StateResult<TreeHeader> decode_tree_header(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kTreeHeaderSize> encode_tree_header(const TreeHeader& header);

}  // namespace vossel::state
