#pragma once
// Nodes of a revision state: ids, the 96-byte `Node` record, its flag bits
// and the 128-byte per-slot `NodeFileMetadata` record. The records have the
// same bytes in memory and in stored blocks; `decode_*` / `encode_*` are the
// one way between the two, both bounds-checked. Plain values, not locked.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace vossel::state {

using NodeId = std::uint32_t;

inline constexpr NodeId INVALID_NODE = 0xFFFFFFFF;
inline constexpr NodeId ROOT_NODE = 0;
inline constexpr std::uint32_t kSlotsPerBlock = 512;
inline constexpr std::uint32_t kMaxBlockCount = 1'000'000;

constexpr std::uint32_t block_index_of(NodeId id) { return id >> 9; }
constexpr std::uint32_t slot_of(NodeId id) { return id & 0x1FF; }
constexpr NodeId make_node_id(std::uint32_t block_index, std::uint32_t slot) { return (block_index << 9) | slot; }
// As a child, sibling or parent link both 0 (the root is nobody's child or
// sibling) and INVALID mean "none".
constexpr bool is_no_node(NodeId link) { return link == 0 || link == INVALID_NODE; }

// Flag bits of `Node::flags`.
namespace node_flags {
inline constexpr std::uint16_t NoFlags = 0x0;
inline constexpr std::uint16_t File = 0x1;
inline constexpr std::uint16_t Link = 0x2;
inline constexpr std::uint16_t ExternalNameDeprecated = 0x4;
inline constexpr std::uint16_t Dirty = 0x8;
inline constexpr std::uint16_t Staged = 0x10;
inline constexpr std::uint16_t StagedModify = 0x30;
inline constexpr std::uint16_t StagedAdd = 0x50;
inline constexpr std::uint16_t StagedDelete = 0x90;
inline constexpr std::uint16_t StagedMove = 0x110;
inline constexpr std::uint16_t StagedCopy = 0x210;
inline constexpr std::uint16_t StagedMerge = 0x410;
inline constexpr std::uint16_t StagedMergeConflict = 0xC10;
inline constexpr std::uint16_t StagedMergeResolved = 0x1C10;
inline constexpr std::uint16_t StagedMergeMine = 0x2410;
inline constexpr std::uint16_t StagedMergeTheirs = 0x4410;
inline constexpr std::uint16_t StagedBits = 0x7FF0;
inline constexpr std::uint16_t StagedMergeBits = 0x7C10;
inline constexpr std::uint16_t ActionBits = 0x3E0;
inline constexpr std::uint16_t MergeBits = 0x7C00;
inline constexpr std::uint16_t DirtyModify = 0x28;
inline constexpr std::uint16_t DirtyAdd = 0x48;
inline constexpr std::uint16_t DirtyDelete = 0x88;
inline constexpr std::uint16_t DirtyMove = 0x108;
inline constexpr std::uint16_t DirtyCopy = 0x208;
inline constexpr std::uint16_t DirtyBits = 0x3E8;
inline constexpr std::uint16_t Discarded = 0x8000;
}  // namespace node_flags

// "NodeFlags(Dirty | Staged | StagedAdd)"; uncovered bits follow as "0x..";
// the value 0 is "NodeFlags(0x0)".
std::string node_flags_debug(std::uint16_t flags);

using NodeAddress = std::array<std::uint8_t, 48>;  // 32-byte hash, then the file identity

inline constexpr std::size_t kNodeRecordSize = 96;

struct Node {
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
  std::uint32_t unused = 0;  // reserved, carried unchanged
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  std::uint32_t ext_flags = 0;
  std::uint64_t name_hash = 0;
  std::uint64_t size = 0;
  NodeAddress address{};

  bool is_file() const { return (flags & node_flags::File) != 0; }
  bool is_link() const { return (flags & node_flags::Link) != 0; }
  bool is_directory() const { return (flags & (node_flags::File | node_flags::Link)) == 0; }
  bool is_discarded() const { return (flags & node_flags::Discarded) != 0; }

  bool operator==(const Node&) const = default;
};

// Whether a `Node` in memory is byte for byte its stored record (a
// little-endian machine): a record is then one copy either way.
inline constexpr bool kNodeIsStoredLayout =
    std::endian::native == std::endian::little && sizeof(Node) == kNodeRecordSize &&
    std::is_trivially_copyable_v<Node> && offsetof(Node, mode) == 2 && offsetof(Node, unused) == 4 &&
    offsetof(Node, child) == 8 && offsetof(Node, parent) == 12 && offsetof(Node, sibling) == 16 &&
    offsetof(Node, name_offset) == 20 && offsetof(Node, name_length) == 24 && offsetof(Node, ext_flags) == 28 &&
    offsetof(Node, name_hash) == 32 && offsetof(Node, size) == 40 && offsetof(Node, address) == 48;

// The record at the start of `bytes`; nothing when fewer than 96 bytes remain.
std::optional<Node> decode_node(std::span<const std::uint8_t> bytes);
// Writes the 96 bytes at the start of `out`; false (nothing written) when it is shorter.
bool encode_node(const Node& node, std::span<std::uint8_t> out);
// The twelve fields by name; the address as "<64 hex>-<32 hex>".
std::string node_debug(const Node& node);

inline constexpr std::size_t kNodeFileMetadataSize = 128;

struct NodeFileMetadata {
  std::array<std::uint8_t, 32> metadata{};
  std::array<std::uint8_t, 16> repository{};
  std::array<std::array<std::uint8_t, 32>, 2> revision{};
  std::array<std::uint32_t, 2> node{};
  std::array<std::uint16_t, 2> action{};
  std::array<std::uint16_t, 2> flags{};

  // An all-zero record means "no metadata".
  bool empty() const { return *this == NodeFileMetadata{}; }
  bool operator==(const NodeFileMetadata&) const = default;
};

std::optional<NodeFileMetadata> decode_node_file_metadata(std::span<const std::uint8_t> bytes);
bool encode_node_file_metadata(const NodeFileMetadata& metadata, std::span<std::uint8_t> out);
std::string node_file_metadata_debug(const NodeFileMetadata& metadata);

// Lowercase hexadecimal of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vossel::state
