// Feeds arbitrary bytes to the fragment header decoder and, when they decode
// as a compressed fragment, to the decompressor; a plain fragment is also
// compressed and must come back unchanged. Built by hand (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vossel/storage/compression.hpp"
#include "vossel/storage/fragment_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::storage;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto stored = decode_stored_fragment(bytes);
  if (!stored) return 0;
  if (stored->payload.size() != stored->header.size_payload) std::abort();

  if (is_compressed(stored->header)) {
    auto restored = decompress_fragment(stored->header, stored->payload);
    if (restored && (restored->payload.size() != stored->header.size_content ||
                     restored->header.size_payload != restored->payload.size()))
      std::abort();
    return 0;
  }
  if ((stored->header.flags & 0xFF) != 0) return 0;
  // The mode comes from the first flag byte above the method bits.
  const auto mode = static_cast<CompressionMode>((stored->header.flags >> 24) & 0x7);
  auto packed = compress_fragment(stored->header, stored->payload, mode);
  if (!packed) return 0;
  auto restored = decompress_fragment(packed->header, packed->payload);
  if (!restored || restored->payload.size() != stored->payload.size()) std::abort();
  for (std::size_t i = 0; i < stored->payload.size(); ++i) {
    if (restored->payload[i] != stored->payload[i]) std::abort();
  }
  return 0;
}
