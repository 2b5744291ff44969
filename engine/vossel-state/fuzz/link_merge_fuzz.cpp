// Link merge state (u64 count, 84-byte records): accepted input encodes back
// to itself.

#include <cstring>

#include "fuzz_input.hpp"
#include "vossel/state/link_list.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = decode_link_merge_state(std::span<const std::uint8_t>(data, size));
  if (!records) return 0;
  const auto encoded = encode_link_merge_state(*records);
  if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) fuzz::broken("link merge round trip");
  return 0;
}
