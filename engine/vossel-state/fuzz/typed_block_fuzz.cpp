// Earlier-layout file-metadata blocks: any 65,440 bytes convert to a
// current block whose carried bytes match and whose new bytes are zero, and
// whose records decode; other lengths convert to nothing.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/typed_block_reads.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size != kEarlierFileMetadataBlockSize && !convert_earlier_file_metadata_block(input).empty())
    fuzz::broken("a block of another length converted");
  const auto earlier = fuzz::padded(input, kEarlierFileMetadataBlockSize);
  const auto block = convert_earlier_file_metadata_block(earlier);
  if (block.size() != kFileMetadataBlockSize) fuzz::broken("converted size");
  if (std::memcmp(block.data(), earlier.data(), 8) != 0) fuzz::broken("head carried");
  if (std::memcmp(block.data() + 32, earlier.data() + 32, kEarlierFileMetadataBlockSize - 32) != 0)
    fuzz::broken("entries carried");
  for (std::size_t i = 8; i < 32; ++i)
    if (block[i] != 0) fuzz::broken("bytes 8..31 zero");
  for (std::size_t i = kEarlierFileMetadataBlockSize; i < kFileMetadataBlockSize; ++i)
    if (block[i] != 0) fuzz::broken("tail zero");
  FileMetadataImage image;
  image.bytes = block;
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) (void)image.record(slot);
  return 0;
}
