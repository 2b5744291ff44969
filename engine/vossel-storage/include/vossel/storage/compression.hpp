#pragma once
// Compression of fragment payloads with zstd or LZ4, and their restoration.
// Compression is only an optimisation: every failure of `compress_fragment`,
// including "not worthwhile", tells the caller to keep the fragment
// uncompressed. `Quarn` has a flag bit and a mode value but is refused both
// ways. Safe to call from many threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/fragment_header.hpp"

namespace vossel::storage {

// The method requested for a write. Values other than these five act as `Zstd`.
enum class CompressionMode : std::uint8_t {
  NotSpecified = 0,  // zstd
  NoCompression = 1,
  Lz4 = 2,
  Quarn = 3,  // refused
  Zstd = 4,
};

inline constexpr int kDefaultCompressionLevel = 6;

inline constexpr const char* kCompressQuarnDeprecated = "Quarn compression requested but this mode is being deprecated";
inline constexpr const char* kCompressIncompatible = "fragment incompatible with compression";
inline constexpr const char* kCompressDisabled = "fragment compression disabled";
inline constexpr const char* kZstdCompressFailed = "zstd compression failed";
inline constexpr const char* kInvalidCompressedData = "invalid compressed data";
inline constexpr const char* kQuarnUnsupported =
    "encountered an Quarn compressed fragment but this client was built without Quarn support";
inline constexpr const char* kZstdContextUnavailable = "failed to allocate zstd context";
inline constexpr const char* kUnknownCompression =
    "encountered a fragment with an unknown compression algorithm; update the client";

inline constexpr std::string_view kCompressLogTarget = "vossel_storage::compress";

// A header with its payload bytes.
struct FragmentBytes {
  Fragment header;
  std::vector<std::byte> payload;
};

// The compressed form would not save more than 5 percent; carries no message.
struct NotWorthwhile {};

using CompressError = std::variant<NotWorthwhile, error_set::SharedError>;

// Compresses the first size_payload bytes of `data`. Requires an uncompressed,
// unfragmented header (low flag byte 0, size_payload == size_content <=
// 262144) and at least size_payload bytes. Promises, on success, the same
// size_content, one compression bit added and size_payload = the compressed
// length, strictly below floor(size_payload * 95 / 100).
std::expected<FragmentBytes, CompressError> compress_fragment(const Fragment& header, std::span<const std::byte> data,
                                                              CompressionMode mode);

// As `compress_fragment`, with the compressed bytes put into `out` (its
// earlier content replaced; no allocation when its capacity suffices) and the
// new header returned. `out` is untouched after a failure, and `data` may be
// `out` itself: the payload is compressed in place, or kept on a refusal.
std::expected<Fragment, CompressError> compress_fragment_into(const Fragment& header, std::span<const std::byte> data,
                                                              CompressionMode mode, std::vector<std::uint8_t>& out);

// Restores a compressed fragment (call it exactly when `is_compressed`). Uses
// the first size_payload bytes of `payload`. Promises flags reduced to
// `kFragmentKeptOnDecompress` and size_payload == size_content == the
// content's length; damaged input fails with one of the messages above.
std::expected<FragmentBytes, error_set::DecompressError> decompress_fragment(const Fragment& header,
                                                                             std::span<const std::byte> payload);

// As `decompress_fragment`, into the first size_content bytes of `out`
// (caller memory, which must hold them; a smaller `out` fails like bad sizes
// do); returns the plain fragment's header. `out` is undefined after a failure.
std::expected<Fragment, error_set::DecompressError> decompress_fragment_into(const Fragment& header,
                                                                            std::span<const std::byte> payload,
                                                                            std::span<std::byte> out);

// Decodes the first size_payload bytes of `payload` whatever size_content
// says, up to the largest content a fragment holds, and gives the bytes
// produced. For checks that report a wrong length themselves; readers use
// the two above, which refuse one.
std::expected<std::vector<std::byte>, error_set::DecompressError> decompress_payload_any_length(
    const Fragment& header, std::span<const std::byte> payload);

// The zstd level of this process: `VOSSEL_COMPRESSION_LEVEL` read on the first
// call and kept; 6 unless it holds a level from 1 to 22.
int read_compression_level_env();

// The parse behind `read_compression_level_env`: an optional sign, then
// decimal digits only, as a signed 32-bit value from 1 to 22; anything else
// (absent included) gives 6.
int parse_compression_level(std::optional<std::string_view> text);

// floor(size_payload * 95 / 100): a compressed length must be strictly below it.
std::uint64_t compression_threshold(std::uint32_t size_payload);

}  // namespace vossel::storage
