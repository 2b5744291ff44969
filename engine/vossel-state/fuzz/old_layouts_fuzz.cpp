// The older block layouts and the old name table. The first byte picks the
// layout; then the block bytes (zero-padded), then, for the oldest layout,
// the old name table's entry and data buffers, split by a u16 length.

#include "fuzz_input.hpp"
#include "vossel/state/block_format.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // An even first byte selects the intermediate layout and returns early; an odd one goes on to
  // the oldest layout.
  if ((data[0] & 1) == 0) {
    const auto bytes = fuzz::padded(input, kIntermediateBlockSize);
    if (auto converted = convert_intermediate_layout(bytes)) {
      for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) (void)converted->image.node(slot);
    }
    (void)decode_old_name_table_descriptor(input);
    return 0;
  }
  const auto bytes = fuzz::padded(input, kOldestBlockSize);
  const auto rest = fuzz::rest_after(input, kOldestBlockSize);
  std::size_t split = 0;
  // The little-endian length is capped at the bytes that follow it. With 10 bytes left and a
  // length of 3, entries gets 3 bytes and names 5; a length of 256 is cut to 8 and names stays
  // empty.
  if (rest.size() >= 2) split = std::min<std::size_t>(rest.size() - 2, rest[0] | (std::size_t{rest[1]} << 8));
  const auto tail = rest.size() >= 2 ? rest.subspan(2) : rest;
  std::vector<std::uint8_t> entries(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(std::min(split, tail.size())));
  std::vector<std::uint8_t> names(tail.begin() + static_cast<std::ptrdiff_t>(std::min(split, tail.size())), tail.end());
  const OldNameTable table = make_old_name_table(std::move(entries), std::move(names));
  // Entries can be cut at any byte, so this requires make_old_name_table to leave no partial
  // 16-byte entry behind.
  if (table.entries.size() % 16 != 0) fuzz::broken("old name table of partial entries");
  (void)oldest_layout_uses_old_names(bytes);
  // Looks up at most 32 keys, read little-endian from the start of the block bytes. The bound at +
  // 8 keeps a short tail from being read.
  for (std::size_t at = 0; at + 8 <= std::min<std::size_t>(input.size(), 256); at += 8) {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key |= std::uint64_t{input[at + i]} << (8 * i);
    (void)lookup_old_name(table, key);
  }
  if (auto converted = convert_oldest_layout(bytes, table)) {
    for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
      const Node node = converted->image.node(slot);
      // Names are resolved only for slots in use and when the conversion reports its names as
      // loaded.
      if (is_slot_in_use(converted->image, slot) && converted->names_loaded)
        (void)resolve_node_name(converted->names, node.name_offset, node.name_length);
    }
  }
  return 0;
}
