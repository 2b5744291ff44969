#include "vossel/state/typed_block_reads.hpp"

#include <algorithm>
#include <cstring>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

void wipe(std::vector<std::uint8_t>& buffer) {
  // Through a volatile pointer, so the wipe is not dropped as a dead store.
  volatile std::uint8_t* p = buffer.data();
  for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
  buffer.clear();
}

}  // namespace

asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_file_metadata_block(const StoreAccess& access,
                                                                                 const Hash32& address) {
  std::vector<std::uint8_t> block(kFileMetadataBlockSize, 0);
  auto read = co_await read_immutable_into_buffer(access, address, block);
  if (read) co_return block;
  wipe(block);
  // Only a block of another length can be the earlier layout; a missing
  // block, a failed fetch or damaged bytes are the answer as they are.
  if (!is_record_size_mismatch(read.error())) co_return std::unexpected(std::move(read).error());
  std::vector<std::uint8_t> earlier(kEarlierFileMetadataBlockSize, 0);
  auto second = co_await read_immutable_into_buffer(access, address, earlier);
  if (!second) {
    wipe(earlier);
    co_return std::unexpected(std::move(second).error());
  }
  auto converted = convert_earlier_file_metadata_block(earlier);
  wipe(earlier);
  co_return converted;
}

}  // namespace vossel::state
