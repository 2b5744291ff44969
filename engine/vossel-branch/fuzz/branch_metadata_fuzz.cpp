// Branch metadata blocks: every reader takes any bytes without reading past
// them, views it gives lie inside the block, a stack never holds more items
// than its value's length allows, and setting an entry on a damaged block
// leaves a block whose new entry reads back.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vossel/branch/metadata_block.hpp"

using namespace vossel::branch;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool inside(MetadataView block, MetadataView part) {
  if (part.empty()) return true;
  return part.data() >= block.data() && part.data() + part.size() <= block.data() + block.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MetadataView block(data, size);
  for (std::string_view key : {kMetaId, kMetaName, kMetaStack, kMetaParent, kMetaReleased}) {
    auto value = find_metadata_value(block, key);
    if (value && !inside(block, *value)) broken("value outside the block");
    auto text = get_metadata_text_value(block, key);
    if (text && !inside(block, MetadataView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())))
      broken("text outside the block");
    (void)get_metadata_u64_value(block, key);
    (void)get_metadata_id16_value(block, key);
    (void)read_metadata_bool_entry(block, key);
    (void)metadata_text_entry_blank(block, key);
  }
  if (auto stack = find_metadata_value(block, kMetaStack);
      stack && decode_branch_stack(*stack).size() > stack->size() / kBranchPointSize)
    broken("stack longer than its value");
  (void)read_branch_parent_metadata(block);
  (void)read_branch_created_time(block);
  (void)read_branch_name(block);
  (void)read_restoring_entry(block);
  (void)read_released_entry(block);
  (void)is_branch_archived(block);
  (void)holds_branch_name(block, "main");

  MetadataBlock changed(block.begin(), block.end());
  const std::string key = "fuzz";
  const std::uint8_t value[3] = {1, 2, 3};
  if (set_metadata_entry(changed, key, value, kMetadataRaw)) {
    auto back = find_metadata_value(changed, key);
    if (!back || back->size() != 3 || (*back)[0] != 1 || (*back)[2] != 3) broken("set entry does not read back");
  }
  return 0;
}
