/*
 * Reads node names out of a block's name table and rebuilds that table without the names of freed
 * slots. A node holds an offset and a length into the table, so compact_name_table has to rewrite
 * the nodes and the bytes together, and the image it changed fits just the table it returns.
 * resolve_node_name returns a view into the table, which must outlive the name.
 */
#include <algorithm>
#include <string>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/block_format.hpp"

namespace vossel::state {

StateResult<std::string_view> resolve_node_name(std::span<const std::uint8_t> table, std::uint32_t name_offset,
                                                std::uint32_t name_length) {
  // Summed in 64 bits: in 32 bits, offset 4294967295 with length 2 would wrap to 1 and pass the
  // check.
  const std::uint64_t end = std::uint64_t{name_offset} + name_length;
  if (end > table.size())
    return std::unexpected(internal_error("node name offset " + std::to_string(name_offset) + " + length " +
                                          std::to_string(name_length) + " exceeds name table size " +
                                          std::to_string(table.size())));
  const std::string_view name(reinterpret_cast<const char*>(table.data()) + name_offset, name_length);
  // Plain ASCII, the common case, is valid UTF-8 without decoding it.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !error_set::is_valid_utf8(name))
    return std::unexpected(internal_error("invalid utf-8 sequence").context("Node name"));
  return name;
}

// Works in two passes: the first marks slots on the free list, the second copies the names of the
// others in slot order and moves their offsets.
std::vector<std::uint8_t> compact_name_table(BlockImage& image, std::span<const std::uint8_t> table) {
  std::vector<std::uint8_t> fresh;
  fresh.reserve(table.size());
  std::array<bool, kSlotsPerBlock> free_slot{};
  const std::uint32_t high_water = std::min<std::uint32_t>(image.high_water(), kSlotsPerBlock);
  const std::int64_t count = std::max<std::int32_t>(image.free_count(), 0);
  // A negative count becomes 0 and the walk is never longer than the slots in use, so a list that
  // loops still ends.
  const std::int64_t walk = std::min<std::int64_t>(high_water, count);
  std::uint32_t link = image.free_head();
  for (std::int64_t i = 0; i < walk; ++i) {
    // A link of 512 or more is damage in the stored block: stop, keep names.
    if (link >= high_water || link >= kSlotsPerBlock) break;
    const Node n = image.node(link);
    // A live node on the free list means the list is damaged; stopping here keeps its name and
    // those of slots not yet reached.
    if (!n.is_discarded()) break;
    free_slot[link] = true;
    link = n.sibling;
  }
  for (std::uint32_t slot = 0; slot < high_water; ++slot) {
    if (free_slot[slot]) continue;
    Node n = image.node(slot);
    const std::uint64_t end = std::uint64_t{n.name_offset} + n.name_length;
    if (end > table.size()) continue;
    const auto name = table.subspan(n.name_offset, n.name_length);
    // The new offset is the size before the append: with 12 bytes copied so far, a 5-byte name
    // gets offset 12 and the next one 17.
    n.name_offset = static_cast<std::uint32_t>(fresh.size());
    fresh.insert(fresh.end(), name.begin(), name.end());
    image.set_node(slot, n);
  }
  // Keeps the in-memory flag bits and clears the others.
  image.set_flags_word(image.flags_word() & kBlockFlagsInMemory);
  return fresh;
}

}  // namespace vossel::state
