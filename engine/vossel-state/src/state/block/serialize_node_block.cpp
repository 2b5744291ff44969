#include <algorithm>
#include <mutex>

#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

asio::awaitable<StateResult<Hash32>> serialize_node_block(State& state, const StoreAccess& access,
                                                          const SharedNodeBlock& block) {
  if (!block->names_loaded.load(std::memory_order_acquire)) {
    auto names = co_await read_block_name_table(state, access, *block);
    if (!names) co_return std::unexpected(std::move(names).error());
  }
  // Copies taken under one hold of the lock: the table and the image that
  // refers into it always match, and no lock is held while the store works.
  // They go straight into the buffers the store reads, so each byte is
  // copied once.
  io::SharedBytes names;
  std::shared_ptr<io::Bytes> image;
  std::uint64_t copied_at = 0;
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    if ((content.image.flags_word() & kBlockFlagNameGarbage) != 0 && !content.names.empty()) {
      content.names = compact_name_table(content.image, content.names);
      content.touch();
    }
    if (!content.names.empty()) names = std::make_shared<const io::Bytes>(content.names);
    const auto bytes = content.image.bytes();
    image = std::make_shared<io::Bytes>(bytes.begin(), bytes.end());
    copied_at = content.change_counter;
  }
  Hash32 table_address{};
  if (names) {
    auto stored = co_await store_shared_state_record(access, std::move(names));
    if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize node block"));
    table_address = *stored;
  }
  std::copy(table_address.begin(), table_address.end(), image->begin() + kBlockNameTableOffset);
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    const bool unchanged = content.change_counter == copied_at;
    content.image.set_name_table_address(table_address);
    content.touch();
    // A change made after the copy is not in what is written: the stored
    // counter stays behind, so the block stays dirty.
    if (unchanged) content.stored_counter = content.change_counter;
  }
  auto stored = co_await store_shared_state_record(access, io::SharedBytes(std::move(image)));
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize node block"));
  co_return *stored;
}

}  // namespace vossel::state
