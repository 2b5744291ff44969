// Tree header: a header that decodes is written back byte for byte.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/headers.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_tree_header(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  if (size != kTreeHeaderSize) fuzz::broken("a tree header of another length decoded");
  const auto encoded = encode_tree_header(*decoded);
  if (std::memcmp(encoded.data(), data, kTreeHeaderSize) != 0) fuzz::broken("tree header round trip");
  return 0;
}
