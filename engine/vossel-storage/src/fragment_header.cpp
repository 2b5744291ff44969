/*
 * Converts fragment headers to and from their byte form and splits a stored fragment into header
 * and payload. Encoding writes the fields unchecked, while decoding refuses sizes that contradict
 * the flags or exceed the threshold. The stored-fragment decoder relies on those checks before it
 * cuts out the payload.
 */
#include "vossel/storage/fragment_header.hpp"

#include "vossel/base/byte_codec.hpp"

namespace vossel::storage {

std::array<std::byte, kFragmentHeaderSize> encode_fragment_header(const Fragment& header) {
  std::array<std::byte, kFragmentHeaderSize> out{};
  base::FixedByteWriter w(base::octets(std::span<std::byte>(out)));
  // Order and widths (4 + 4 + 8 = 16 bytes) must match the reads in decode_fragment_header.
  w.u32(header.flags);
  w.u32(header.size_payload);
  w.u64(header.size_content);
  return out;
}

std::expected<Fragment, error_set::DecompressError> decode_fragment_header(std::span<const std::byte> bytes) {
  if (bytes.size() < kFragmentHeaderSize) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  base::ByteReader r(base::octets(bytes));
  Fragment header;
  header.flags = r.u32();
  header.size_payload = r.u32();
  header.size_content = r.u64();
  if (header.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  const bool fragmented = (header.flags & kFragmentFlagFragmented) != 0;
  // Only a fragmented header may declare content above the threshold; its payload is still bound
  // by the check above.
  if (!fragmented && header.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  // A plain payload is the content itself; differing sizes mean one of them lies.
  if ((header.flags & 0xFF) == 0 && header.size_payload != header.size_content) {
    // With a zero low flag byte, payload 100 and content 120 end here; a nonzero low byte lets
    // that pair through.
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  return header;
}

std::expected<StoredFragment, error_set::DecompressError> decode_stored_fragment(std::span<const std::byte> bytes) {
  auto header = decode_fragment_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::span<const std::byte> rest = bytes.subspan(kFragmentHeaderSize);
  if (rest.size() < header->size_payload) {
    return std::unexpected(error_set::DecompressError::internal(kFragmentInvalidSizes));
  }
  // Bytes past the payload are dropped, not refused: with size_payload 100 and 130 bytes left, the
  // first 100 are kept.
  return StoredFragment{*header, rest.first(header->size_payload)};
}

}  // namespace vossel::storage
