// Node block with its name table: the first 49,280 bytes (zero-padded) are
// the block image, the rest its name table. Every record, slot test and name
// lookup must stay inside the buffers; compaction keeps every resolvable name
// of a slot in use.

#include <string>

#include "fuzz_input.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/state.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto bytes = fuzz::padded(input, kNodeBlockSize);
  const auto table_span = fuzz::rest_after(input, kNodeBlockSize);
  const std::vector<std::uint8_t> table(table_span.begin(), table_span.end());
  auto image = BlockImage::from_bytes(bytes);
  if (!image) fuzz::broken("a block of the right length was refused");

  std::vector<std::string> names(kSlotsPerBlock);
  std::vector<bool> in_use(kSlotsPerBlock);
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
    const Node node = image->node(slot);
    in_use[slot] = is_slot_in_use(*image, slot);
    if (auto name = resolve_node_name(table, node.name_offset, node.name_length)) names[slot] = std::string(*name);
  }

  auto block = NodeBlock::from_stored(*image);
  block->content.names = table;
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
    (void)lookup_stored_node_name_in_block(*block, slot);
    (void)lookup_node_name_in_block(*block, slot);
  }

  BlockImage compacted = *image;
  const auto new_table = compact_name_table(compacted, table);
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
    if (!in_use[slot] || names[slot].empty()) continue;
    const Node node = compacted.node(slot);
    auto name = resolve_node_name(new_table, node.name_offset, node.name_length);
    if (!name || *name != names[slot]) fuzz::broken("compaction lost a name");
  }
  return 0;
}
