#pragma once
// The fragment engine: turns content held in memory into content-addressed
// fragments. Content of at most 262144 bytes is one fragment addressed by its
// BLAKE3 hash; longer content is cut into chunks (content-defined, or fixed
// size), each chunk stored by its own task within the write memory budget,
// and the chunk addresses form a fragment list whose root names the content.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vossel/content/fragment_list.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/content/store_tasks.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/storage/cdc_window.hpp"

namespace vossel::content {

inline constexpr const char* kWritingImmutableContent = "writing immutable content";

struct FragmentStoreRequest {
  io::SharedBytes content;  // the first `length` bytes are stored
  std::uint64_t length = 0;
  std::uint64_t fixed_chunk_size = 0;  // 0: content-defined chunks
  FragmentStoreOptions options;
  // Permits the caller reserved already; used before the budget while they last.
  std::optional<WritePermit> allowance;
  bool counted = true;  // counts in the in-progress gauge
};

// Stores the request's content; returns its address and root header. Every
// error carries the context "writing immutable content"; the first chunk
// error ends the write (its other tasks skip their put).
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> put_content_fragments(FragmentStoreRequest request);

// The entry of the state-serialisation callers; the same behaviour.
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_fragment_tree(FragmentStoreRequest request);

// The chunk ranges of `content` as the engine cuts it.
std::vector<storage::ChunkSlice> chunk_ranges(std::span<const std::uint8_t> content, std::uint64_t fixed_chunk_size);

// Builds the root of a content from its per-chunk results (in any order):
// places them by index, then stores the fragment list. Fails with "no chunks
// were written for <n> bytes of content" when `results` is empty.
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_chunk_list(
    const FragmentStoreOptions& options, std::vector<ChunkStoreResult> results, std::uint64_t content_length);

// Chunk store tasks one write keeps running at most: 8 per worker of the
// main runtime, at least 32 and at most 96. The cutting of further chunks
// waits for room.
std::size_t chunk_tasks_in_flight();

// The fragment-engine writes in progress and their high-water mark.
std::uint64_t fragment_writes_in_progress();
std::uint64_t fragment_writes_high_water();

}  // namespace vossel::content
