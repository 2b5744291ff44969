// The pure half of the typed block reads: the earlier layout's conversion,
// the wrap of a block and padded hash buffers (no store, so the fuzz target
// builds from this file alone).
#include <algorithm>
#include <cstring>

#include "vossel/state/typed_block_reads.hpp"

namespace vossel::state {

std::vector<std::uint8_t> convert_earlier_file_metadata_block(std::span<const std::uint8_t> earlier) {
  if (earlier.size() != kEarlierFileMetadataBlockSize) return {};
  std::vector<std::uint8_t> block(kFileMetadataBlockSize, 0);
  std::copy_n(earlier.begin(), 8, block.begin());
  std::copy(earlier.begin() + 32, earlier.end(), block.begin() + 32);
  return block;
}

void wrap_file_metadata_block(std::vector<std::uint8_t>& block) {
  if (block.size() >= 4) std::memset(block.data(), 0, 4);
}

std::vector<std::uint8_t> typed_bytes_from_padded_slice(std::span<const std::uint8_t> slice, std::size_t count) {
  std::vector<std::uint8_t> out(count * 32, 0);
  std::copy_n(slice.begin(), std::min(slice.size(), out.size()), out.begin());
  return out;
}

}  // namespace vossel::state
