/*
 * Holds the raw bytes of node blocks and file metadata blocks and gives typed access to their
 * fields. Records are encoded and decoded in place at fixed offsets, with the slot number cut to
 * its low nine bits. is_slot_in_use combines the high-water mark with the free list to tell live
 * slots from freed ones, and the block list functions turn a run of 32-byte hashes to and from
 * bytes.
 */
#include <algorithm>

#include "vossel/base/allocator_global.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/state/block_format.hpp"

namespace vossel::state {

// Block 0 starts with a high-water mark of 1, so its slot 0 already counts as in use; other blocks
// start with no slot taken.
BlockImage BlockImage::empty(std::uint32_t block_index) {
  BlockImage image;
  image.set_next_free_block(kNoNextFreeBlock);
  image.set_format_version(1);
  if (block_index == 0) image.set_high_water(1);
  return image;
}

// Node blocks come from their own heap, apart from the process's counted
// allocations, so the memory report can say what the state tree holds; with
// the system allocator asked for they are ordinary allocations. The choice is
// fixed at first use, so a block is always freed where it came from.
BlockImage::Storage BlockImage::allocate(bool zeroed) {
  base::HeapAllocator* heap = base::node_block_allocator();
  void* p = nullptr;
  if (heap != nullptr) {
    p = zeroed ? heap->allocate_zeroed(alignof(Bytes), sizeof(Bytes)) : heap->allocate(alignof(Bytes), sizeof(Bytes));
  } else {
    p = zeroed ? base::vossel_alloc_zeroed(alignof(Bytes), sizeof(Bytes))
               : base::vossel_alloc(alignof(Bytes), sizeof(Bytes));
  }
  if (p == nullptr) base::allocation_failed(sizeof(Bytes));
  return Storage(static_cast<Bytes*>(p));
}

// Asks for the heap the same way allocate does and passes the same alignment and size, so memory
// goes back to the allocator it came from.
void BlockImage::Free::operator()(Bytes* bytes) const noexcept {
  if (base::HeapAllocator* heap = base::node_block_allocator(); heap != nullptr)
    heap->free(bytes, alignof(Bytes), sizeof(Bytes));
  else
    base::vossel_dealloc(bytes, alignof(Bytes), sizeof(Bytes));
}

// A wrong size gives nullopt and no allocation is made. The image can start unset because the copy
// then fills it.
std::optional<BlockImage> BlockImage::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kNodeBlockSize) return std::nullopt;
  BlockImage image(Unset{});
  std::copy(bytes.begin(), bytes.end(), image.bytes_->begin());
  return image;
}

// The contents are unspecified until the caller has written them, so no field may be read before
// that.
BlockImage BlockImage::for_overwrite() { return BlockImage(Unset{}); }

// An offset outside the block reads as 0 and raises no error.
std::uint32_t BlockImage::u32_at(std::size_t offset) const {
  return base::load_le<std::uint32_t>(*bytes_, offset).value_or(0);
}

void BlockImage::set_u32(std::size_t offset, std::uint32_t v) { (void)base::store_le(std::span(*bytes_), offset, v); }

Hash32 BlockImage::name_table_address() const {
  Hash32 out{};
  std::copy_n(bytes_->begin() + kBlockNameTableOffset, out.size(), out.begin());
  return out;
}

void BlockImage::set_name_table_address(const Hash32& address) {
  std::copy(address.begin(), address.end(), bytes_->begin() + kBlockNameTableOffset);
}

// The mask keeps the slot within 512 records, so 513 writes record 1. Callers can therefore pass a
// full node id whose low nine bits are the slot.
void BlockImage::set_node(std::uint32_t slot, const Node& node) {
  const std::span<std::uint8_t> all(*bytes_);
  (void)encode_node(node, all.subspan(kNodeBlockHeaderSize + (slot & 0x1FF) * kNodeRecordSize, kNodeRecordSize));
}

// A slot at or above the high-water mark was never handed out. Below it, a slot is in use unless
// the free list reaches it: with mark 5 and a list of 3 then 1, slots 0, 2 and 4 are in use. The
// cost grows with the length of the list.
bool is_slot_in_use(const BlockImage& image, std::uint32_t slot) {
  if (slot >= image.high_water()) return false;
  const std::int32_t count = image.free_count();
  std::uint32_t link = image.free_head();
  if (count <= 0 || link == INVALID_NODE) return true;
  // A stored count beyond the slots below the high-water mark is damage; with
  // a looping list it would walk up to 2^31 links for every slot asked about.
  const std::int64_t walk = std::min<std::int64_t>(count, std::min(image.high_water(), kSlotsPerBlock));
  for (std::int64_t i = 0; i < walk && link != INVALID_NODE; ++i) {
    // Links may carry more than a slot number, so just the low nine bits are compared and
    // followed.
    const std::uint32_t free_slot = link & 0x1FF;
    if (free_slot == slot) return false;
    link = image.node(free_slot).sibling;
  }
  return true;
}

// The result has at least block_count entries but may have more. From 70 bytes and a count of 4,
// two hashes are read, the 6 spare bytes are ignored and two zero hashes are added; five stored
// hashes with a count of 3 stay five.
std::vector<Hash32> decode_block_list(std::span<const std::uint8_t> bytes, std::uint32_t block_count) {
  base::ByteReader r(bytes);
  std::vector<Hash32> list;
  list.reserve(std::max<std::size_t>(bytes.size() / 32, block_count));
  while (r.remaining() >= 32) list.push_back(r.array<32>());
  if (list.size() < block_count) list.resize(block_count);
  return list;
}

// Writes the hashes back to back with no count in front, so three entries take 96 bytes and the
// reader takes the length from the size.
std::vector<std::uint8_t> encode_block_list(std::span<const Hash32> list) {
  base::ByteWriter w(list.size() * 32);
  for (const auto& entry : list) w.bytes(entry);
  return w.take();
}

// The offset is held to the end of the bytes because subspan past the end is undefined. A record
// that cannot be decoded comes back as a default one.
NodeFileMetadata FileMetadataImage::record(std::uint32_t slot) const {
  const std::span<const std::uint8_t> all(bytes);
  return decode_node_file_metadata(
             all.subspan(std::min(all.size(), kFileMetadataBlockHeaderSize + (slot & 0x1FF) * kNodeFileMetadataSize)))
      .value_or(NodeFileMetadata{});
}

// Uses the same clamped offset as record, so for an image too short to reach the slot the encoder
// is handed an empty span.
void FileMetadataImage::set_record(std::uint32_t slot, const NodeFileMetadata& metadata) {
  const std::span<std::uint8_t> all(bytes);
  (void)encode_node_file_metadata(
      metadata, all.subspan(std::min(all.size(), kFileMetadataBlockHeaderSize + (slot & 0x1FF) * kNodeFileMetadataSize)));
}

}  // namespace vossel::state
