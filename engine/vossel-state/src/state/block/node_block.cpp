/*
 * Builds in-memory node blocks from stored, new or converted images and reads single records from
 * them. The three constructors differ in whether the names count as loaded, which is published
 * through an atomic. Reads take the block's lock shared and return copies, so a result stays valid
 * after the lock is released.
 */
#include "vossel/state/node_block.hpp"

#include <algorithm>
#include <mutex>

namespace vossel::state {

// Binary search, so change_logs must stay sorted by slot. The pointer lasts until the container is
// next changed, and no lock is taken here, so the caller must hold one.
ChildChangeLog* NodeBlockContent::find_change_log(std::uint32_t slot) {
  auto it = std::lower_bound(change_logs.begin(), change_logs.end(), slot,
                             [](const ChildChangeLog& log, std::uint32_t s) { return log.slot < s; });
  if (it == change_logs.end() || it->slot != slot) return nullptr;
  return &*it;
}

std::shared_ptr<NodeBlock> NodeBlock::from_stored(BlockImage image) {
  // In-memory flags mean nothing in a block just loaded, so any that were stored are cleared.
  image.set_flags_word(image.flags_word() & ~kBlockFlagsInMemory);
  auto block = std::make_shared<NodeBlock>(std::move(image));
  // Set without looking at the slots, so a loaded block is assumed to hold discarded nodes.
  block->content.holds_discarded = true;
  return block;
}

std::shared_ptr<NodeBlock> NodeBlock::created_empty(std::uint32_t block_index) {
  auto block = std::make_shared<NodeBlock>(BlockImage::empty(block_index));
  // A new block has no names to fetch, so it counts as loaded from the start.
  block->names_loaded.store(true, std::memory_order_release);
  return block;
}

std::shared_ptr<NodeBlock> NodeBlock::from_converted(ConvertedBlock converted) {
  auto block = from_stored(std::move(converted.image));
  block->content.names = std::move(converted.names);
  block->names_loaded.store(converted.names_loaded, std::memory_order_release);
  return block;
}

Node NodeBlock::read_node(std::uint32_t slot) const {
  std::shared_lock guard(lock);
  return content.image.node(slot);
}

NodeFileMetadata read_node_file_metadata(const FileMetadataBlock& block, std::uint32_t slot) {
  std::shared_lock guard(block.lock);
  return block.image.record(slot);
}

}  // namespace vossel::state
