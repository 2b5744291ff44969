// Link list entries (76 bytes each, a partial tail ignored): encoding gives
// back the whole-entry prefix of the input.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/link_list.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto links = decode_link_list(std::span<const std::uint8_t>(data, size));
  if (links.size() != size / kStateLinkSize) fuzz::broken("link count");
  const auto encoded = encode_link_list(links);
  // memcmp of zero bytes still needs valid pointers, and an empty input may have none.
  if (encoded.size() != links.size() * kStateLinkSize ||
      (!encoded.empty() && std::memcmp(encoded.data(), data, encoded.size()) != 0))
    fuzz::broken("link list round trip");
  return 0;
}
