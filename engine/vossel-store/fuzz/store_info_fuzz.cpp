// Feeds arbitrary bytes to the info-file decoder: it either refuses them or
// decodes exactly the first 12 bytes, which encode back to themselves. Built
// by hand (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vossel/store/store_info_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::store;
  auto decoded = decode_store_info(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().message.empty()) std::abort();
    return 0;
  }
  if (size < kStoreInfoSize) std::abort();
  const auto encoded = encode_store_info(*decoded);
  if (std::memcmp(encoded.data(), data, kStoreInfoSize) != 0) std::abort();
  return 0;
}
