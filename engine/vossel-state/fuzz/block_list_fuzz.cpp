// Block lists: whole 32-byte entries, padded to the block count; encoding
// gives back the whole-entry prefix of the input.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/block_format.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t count = data[0] | (std::uint32_t{data[1]} << 8);
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  const auto list = decode_block_list(input, count);
  const std::size_t whole = input.size() / 32;
  if (list.size() != std::max<std::size_t>(whole, count)) fuzz::broken("block list length");
  const auto encoded = encode_block_list(list);
  if (whole > 0 && std::memcmp(encoded.data(), input.data(), whole * 32) != 0) fuzz::broken("block list round trip");
  for (std::size_t i = whole * 32; i < encoded.size(); ++i)
    if (encoded[i] != 0) fuzz::broken("padding is not zero");
  return 0;
}
