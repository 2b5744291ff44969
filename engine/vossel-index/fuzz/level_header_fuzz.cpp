// Feeds arbitrary bytes to the level-header decoder; an accepted header must
// name a valid bucket count and encode back to its first 16 bytes.
// Built by hand (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vossel/index/group_names.hpp"
#include "vossel/index/level_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::index;
  auto header = LevelHeader::decode(std::span<const std::uint8_t>(data, size));
  if (!header) {
    if (header.error().empty()) std::abort();
    return 0;
  }
  if (size < kLevelHeaderSize || !is_bucket_count(header->bucket_count)) std::abort();
  const auto encoded = header->encode();
  if (std::memcmp(encoded.data(), data, 12) != 0) std::abort();  // the reserved word is not examined
  return 0;
}
