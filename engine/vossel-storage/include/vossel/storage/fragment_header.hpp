#pragma once
// The fragment header: what every stored fragment says about its payload. Its
// 16-byte form is the one a store index entry carries (flags, size_payload,
// size_content, little-endian), so a header read from disk or from a peer goes
// through `decode_fragment_header` before any of its sizes is trusted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vossel/base/fragment_size.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::storage {

// The largest payload of any fragment and the largest content of an
// unfragmented one.
using base::FRAGMENT_SIZE_THRESHOLD;

inline constexpr std::uint32_t kFragmentFlagFragmented = 0x01;
inline constexpr std::uint32_t kFragmentFlagLz4 = 0x02;
inline constexpr std::uint32_t kFragmentFlagQuarn = 0x04;
inline constexpr std::uint32_t kFragmentFlagZstd = 0x08;
// Bits 1 to 7: any compression method, known or not.
inline constexpr std::uint32_t kFragmentCompressionMask = 0xFE;
// Bits that survive decompression: fragmented (0), and the store's own bits
// 8, 9 and 16 to 21.
inline constexpr std::uint32_t kFragmentKeptOnDecompress = 0x3F0301;

inline constexpr std::size_t kFragmentHeaderSize = 16;

inline constexpr const char* kFragmentInvalidSizes = "fragment has invalid sizes";

struct Fragment {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;  // bytes as stored (compressed size when compressed)
  std::uint64_t size_content = 0;  // content bytes the fragment stands for

  bool operator==(const Fragment&) const = default;
};

// True when any of bits 1 to 7 is set; readers decompress exactly then.
inline bool is_compressed(const Fragment& header) { return (header.flags & kFragmentCompressionMask) != 0; }

// The 16-byte little-endian form: flags, size_payload, size_content.
std::array<std::byte, kFragmentHeaderSize> encode_fragment_header(const Fragment& header);

// Reads the header from the first 16 bytes of `bytes` and checks its ranges:
// size_payload at most the threshold; size_content at most the threshold
// unless fragmented; a plain header (low flag byte 0) with equal sizes.
// Short input or a range outside these fails with `Internal`
// "fragment has invalid sizes". Never reads past `bytes`.
std::expected<Fragment, error_set::DecompressError> decode_fragment_header(std::span<const std::byte> bytes);

// A header followed by its payload.
struct StoredFragment {
  Fragment header;
  std::span<const std::byte> payload;  // exactly size_payload bytes of the input
};

// `decode_fragment_header`, then the payload: the next size_payload bytes,
// which must all be present (trailing bytes are ignored). The payload view
// borrows from `bytes`.
std::expected<StoredFragment, error_set::DecompressError> decode_stored_fragment(std::span<const std::byte> bytes);

}  // namespace vossel::storage
