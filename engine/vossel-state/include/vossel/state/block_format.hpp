#pragma once
// Stored node blocks and their name tables, file-metadata blocks and block
// lists, and the two older block layouts that are converted on load.
//
// Current node block: 49,280 bytes, a 128-byte header and 512 `Node`
// records. Header: flags word (u32 @0), high-water mark (@4), free-slot count
// (i32 @8), free-list head (@12), next-free-block link (@16), format version
// (@20, 0 or 1), name table address (32 bytes @32); the rest is reserved.
// A name table is the names of the block's nodes, raw bytes back to back.
//
// Everything here works on private buffers and is safe from any thread;
// every offset taken from stored bytes is checked before use.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/state/headers.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::state {

inline constexpr std::size_t kNodeBlockHeaderSize = 128;
inline constexpr std::size_t kBlockNameTableOffset = 32;
inline constexpr std::size_t kNodeBlockSize = kNodeBlockHeaderSize + kSlotsPerBlock * kNodeRecordSize;  // 49,280
inline constexpr std::size_t kOldestBlockSize = 32 + 511 * 128;                                        // 65,440
inline constexpr std::size_t kIntermediateBlockSize = 128 + 512 * 88;                                  // 45,184
inline constexpr std::size_t kFileMetadataBlockHeaderSize = 32;
inline constexpr std::size_t kFileMetadataBlockSize =
    kFileMetadataBlockHeaderSize + kSlotsPerBlock * kNodeFileMetadataSize;  // 65,568
inline constexpr std::size_t NODE_NAME_MAX_SIZE = 0x400000;
inline constexpr std::uint32_t kNoNextFreeBlock = 0xFFFFFFFF;

// Block flag word: bit 2 marks name bytes no live name uses.
inline constexpr std::uint32_t kBlockFlagNameGarbage = 0x4;
// Bits cleared whenever a block object is built from stored bytes, and the
// only bits a name-table compaction keeps.
inline constexpr std::uint32_t kBlockFlagsInMemory = 0x1 | 0x2 | 0x8 | 0x10000;

// A node block image in the current layout.
class BlockImage {
 public:
  BlockImage() : bytes_(allocate(true)) {}
  BlockImage(const BlockImage& other) : bytes_(allocate(false)) { *bytes_ = *other.bytes_; }
  BlockImage& operator=(const BlockImage& other) {
    *bytes_ = *other.bytes_;
    return *this;
  }
  BlockImage(BlockImage&&) noexcept = default;
  BlockImage& operator=(BlockImage&&) noexcept = default;

  // An empty block: next-free-block link none, format version 1; block 0
  // also has high-water mark 1, so the root's slot is never handed out.
  static BlockImage empty(std::uint32_t block_index);
  // A stored image as it is; nothing unless exactly 49,280 bytes.
  static std::optional<BlockImage> from_bytes(std::span<const std::uint8_t> bytes);
  // An image whose bytes are left unset, for a reader that fills every one
  // of them (through `mutable_bytes`) before anything else looks at it:
  // loading a block then writes its memory once instead of three times.
  static BlockImage for_overwrite();

  std::span<const std::uint8_t, kNodeBlockSize> bytes() const { return *bytes_; }
  std::span<std::uint8_t, kNodeBlockSize> mutable_bytes() { return *bytes_; }

  std::uint32_t flags_word() const { return u32_at(0); }
  std::uint32_t high_water() const { return u32_at(4); }
  std::int32_t free_count() const { return static_cast<std::int32_t>(u32_at(8)); }
  std::uint32_t free_head() const { return u32_at(12); }
  std::uint32_t next_free_block() const { return u32_at(16); }
  std::uint32_t format_version() const { return u32_at(20); }
  Hash32 name_table_address() const;

  void set_flags_word(std::uint32_t v) { set_u32(0, v); }
  void set_high_water(std::uint32_t v) { set_u32(4, v); }
  void set_free_count(std::int32_t v) { set_u32(8, static_cast<std::uint32_t>(v)); }
  void set_free_head(std::uint32_t v) { set_u32(12, v); }
  void set_next_free_block(std::uint32_t v) { set_u32(16, v); }
  void set_format_version(std::uint32_t v) { set_u32(20, v); }
  void set_name_table_address(const Hash32& address);

  // Full: no free slot and the high-water mark at 512.
  bool full() const { return free_count() <= 0 && high_water() >= kSlotsPerBlock; }

  // `slot` must be below 512. Inline: listings read every child this way.
  Node node(std::uint32_t slot) const {
    const std::uint8_t* record = bytes_->data() + kNodeBlockHeaderSize + (slot & 0x1FF) * kNodeRecordSize;
    if constexpr (kNodeIsStoredLayout) {
      Node n;
      std::memcpy(&n, record, kNodeRecordSize);
      return n;
    }
    return decode_node(std::span<const std::uint8_t>(record, kNodeRecordSize)).value_or(Node{});
  }
  void set_node(std::uint32_t slot, const Node& node);

 private:
  using Bytes = std::array<std::uint8_t, kNodeBlockSize>;
  struct Free {
    void operator()(Bytes* bytes) const noexcept;
  };
  using Storage = std::unique_ptr<Bytes, Free>;
  struct Unset {};
  explicit BlockImage(Unset) : bytes_(allocate(false)) {}

  // Zeroed through the allocator's zeroing call, which leaves memory that is
  // fresh from the system as it came (zero) instead of writing it again.
  static Storage allocate(bool zeroed);
  std::uint32_t u32_at(std::size_t offset) const;
  void set_u32(std::size_t offset, std::uint32_t v);

  Storage bytes_;
};

// Whether `slot` holds a handed-out node: below the high-water mark and not
// on the free list (walked for at most free-slot-count links, each taken by
// its low nine bits).
bool is_slot_in_use(const BlockImage& image, std::uint32_t slot);

// The name `name_offset`/`name_length` refers to in `table`, checked to lie
// inside it ("node name offset {} + length {} exceeds name table size {}")
// and to be UTF-8 (`Internal` with the context "Node name"). The text is a
// view into `table`.
StateResult<std::string_view> resolve_node_name(std::span<const std::uint8_t> table, std::uint32_t name_offset,
                                                std::uint32_t name_length);

// Rewrites the table keeping only the names of slots in use, in slot order;
// records whose name lies outside the table keep their reference. Clears
// every flag-word bit but those of kBlockFlagsInMemory. Gives the new table.
std::vector<std::uint8_t> compact_name_table(BlockImage& image, std::span<const std::uint8_t> table);

// The old name table of the oldest layout: a hash table of 16-byte entries
// {u64 key, u64 offset} into a data buffer of {u32 length, bytes} names.
struct OldNameTable {
  std::vector<std::uint8_t> entries;  // a whole number of 16-byte entries
  std::vector<std::uint8_t> data;
};
inline constexpr std::size_t kOldNameTableDescriptorSize = 104;
inline constexpr std::uint64_t kOldNameEntryLimit = 419'144'368;
inline constexpr std::uint64_t kOldNameDataLimit = 268'435'456;

// The entry buffer as read, extended with empty entries to the first table
// size (3,943, 33,211, ... 26,196,523) that is not below its entry count;
// trailing bytes short of an entry are dropped.
OldNameTable make_old_name_table(std::vector<std::uint8_t> entries, std::vector<std::uint8_t> data);
// The name stored under `key`; empty when absent, out of bounds or not UTF-8.
std::string lookup_old_name(const OldNameTable& table, std::uint64_t key);

// The addresses of the entry and data buffers named by a 104-byte descriptor.
struct OldNameTableDescriptor {
  Hash32 entries{};
  Hash32 data{};
};
std::optional<OldNameTableDescriptor> decode_old_name_table_descriptor(std::span<const std::uint8_t> bytes);

// A block converted from an older layout.
struct ConvertedBlock {
  BlockImage image;
  std::vector<std::uint8_t> names;  // built in memory (oldest layout) or empty
  bool names_loaded = false;
};

// Whether any record of an oldest-layout block keeps its name in the old
// name table (the table is read only then).
bool oldest_layout_uses_old_names(std::span<const std::uint8_t> bytes);
// Converts the 65,440-byte oldest layout: 511 records, names inline or looked
// up through `old_names` (key at record offset 20, then 64). Fails with
// "v0 inline name length" or "Invalid UTF-8 string".
StateResult<ConvertedBlock> convert_oldest_layout(std::span<const std::uint8_t> bytes, const OldNameTable& old_names);
// Converts the 45,184-byte intermediate layout; the name table is read later
// from the copied address.
StateResult<ConvertedBlock> convert_intermediate_layout(std::span<const std::uint8_t> bytes);

// Node block lists and file metadata block lists: block count addresses of
// 32 bytes. A shorter stored list is padded with zero entries; a longer one
// is kept; trailing bytes short of an entry are ignored.
std::vector<Hash32> decode_block_list(std::span<const std::uint8_t> bytes, std::uint32_t block_count);
std::vector<std::uint8_t> encode_block_list(std::span<const Hash32> list);

// A file-metadata block: 32-byte header, 512 records of 128 bytes.
struct FileMetadataImage {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kFileMetadataBlockSize, 0);

  NodeFileMetadata record(std::uint32_t slot) const;
  void set_record(std::uint32_t slot, const NodeFileMetadata& metadata);
};

}  // namespace vossel::state
