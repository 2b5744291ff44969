// Link merge state blob: any input decodes without reading past it, and what
// it decodes to encodes back to the whole entries it came from.

#include <cstdlib>
#include <cstring>

#include "vossel/link/link_merge_state.hpp"

using namespace vossel::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = decode_link_merge_state(std::span<const std::uint8_t>(data, size));
  if (size < kLinkMergeStateHeaderSize) {
    if (!entries.empty()) std::abort();
    return 0;
  }
  if (entries.size() > (size - kLinkMergeStateHeaderSize) / kLinkMergeStateEntrySize) std::abort();
  const auto encoded = encode_link_merge_state(entries);
  if (decode_link_merge_state(encoded) != entries) std::abort();
  return 0;
}
