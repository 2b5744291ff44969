#pragma once
// Storing a serialised file-metadata block of a state through the fragment
// engine, as one step of writing the state's dirty blocks.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/guarded_block.hpp"

namespace vossel::content {

// Bytes of a serialised file-metadata block.
inline constexpr std::uint64_t kFileMetadataBlockSize = 0x10020;
inline constexpr const char* kSerializeMetadataBlock = "Failed to serialize file metadata block";

// Holds `block` shared for the whole store, so writers of the block wait;
// stores its first 65568 bytes with the repository's default options
// (`defaults`) changed to fixed 262144-byte chunks with option B on and no
// allowance; returns the address and header with `item`. A failure gets the
// context "Failed to serialize file metadata block"; a block shorter than
// 65568 bytes is refused before anything is read.
template <class Item>
asio::awaitable<std::expected<std::pair<FragmentWriteResult, Item>, StoreError>> store_file_metadata_block(
    std::shared_ptr<GuardedBlock> block, FragmentStoreOptions defaults, Item item) {
  using Result = std::expected<std::pair<FragmentWriteResult, Item>, StoreError>;
  auto guard = co_await block->lock_shared();
  if (!guard) {
    co_return Result(std::unexpect, StoreError::internal("task failure").context(kSerializeMetadataBlock));
  }
  auto bytes = block->bytes();
  if (bytes->size() < kFileMetadataBlockSize) {
    co_return Result(std::unexpect,
                     StoreError::internal(storage::kFragmentInvalidSizes).context(kSerializeMetadataBlock));
  }
  FragmentStoreRequest request;
  request.content = std::move(bytes);
  request.length = kFileMetadataBlockSize;
  request.fixed_chunk_size = storage::FRAGMENT_SIZE_THRESHOLD;
  request.options = std::move(defaults);
  request.options.flags.cache_marked = true;
  auto stored = co_await store_fragment_tree(std::move(request));
  if (!stored) co_return Result(std::unexpect, std::move(stored.error()).context(kSerializeMetadataBlock));
  co_return Result(std::in_place, std::move(*stored), std::move(item));
}

}  // namespace vossel::content
