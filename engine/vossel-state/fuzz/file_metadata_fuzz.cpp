// File-metadata block (zero-padded to 65,568 bytes): every record decodes and
// encodes back to its own bytes.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/block_format.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FileMetadataImage image;
  image.bytes = fuzz::padded(std::span<const std::uint8_t>(data, size), kFileMetadataBlockSize);
  FileMetadataImage copy;
  // Goes through every slot, so a field lost in decoding or encoding shows up as a byte difference
  // below.
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) copy.set_record(slot, image.record(slot));
  // The block header is left out because set_record is given only records, never the header bytes
  // of image.
  if (std::memcmp(copy.bytes.data() + kFileMetadataBlockHeaderSize, image.bytes.data() + kFileMetadataBlockHeaderSize,
                  kFileMetadataBlockSize - kFileMetadataBlockHeaderSize) != 0)
    fuzz::broken("file metadata round trip");
  // Uses the raw input, not the padded image, so that lengths below kNodeFileMetadataSize reach
  // the check.
  auto record = decode_node_file_metadata(std::span<const std::uint8_t>(data, size));
  if (record.has_value() != (size >= kNodeFileMetadataSize)) fuzz::broken("record length check");
  return 0;
}
