// Feeds arbitrary bytes to the fragment header decoder and, when they decode
// as a compressed fragment, to the decompressor; a plain fragment is also
// compressed and must come back unchanged. The first 16 bytes also go
// through the checks of a fetched header: an accepted header keeps every
// size rule and a refused one breaks the rule its text names. Built by hand
// (see README.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vossel/storage/compression.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/storage/fragment_response_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::storage;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (size >= kFragmentHeaderSize) {
    Fragment raw;
    for (int i = 0; i < 4; ++i) raw.flags |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    for (int i = 0; i < 4; ++i) raw.size_payload |= static_cast<std::uint32_t>(data[4 + i]) << (8 * i);
    for (int i = 0; i < 8; ++i) raw.size_content |= static_cast<std::uint64_t>(data[8 + i]) << (8 * i);
    const bool fragmented = (raw.flags & 1u) != 0;
    const bool sizes_ok = raw.size_payload != 0 && raw.size_payload <= FRAGMENT_SIZE_THRESHOLD &&
                          raw.size_content >= raw.size_payload;
    const bool flags_ok = fragmented ? (raw.flags & 0xFEu) == 0 : raw.size_content <= FRAGMENT_SIZE_THRESHOLD;
    const auto problem = check_fragment_response(raw);
    if (problem.has_value() == (sizes_ok && flags_ok)) std::abort();
    if (problem && raw.size_payload == 0 && *problem != "fragment response has size_payload == 0") std::abort();
    if (problem && sizes_ok && !flags_ok && std::string_view(*problem).find("size_payload") != std::string_view::npos)
      std::abort();
  }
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
