#define ZSTD_STATIC_LINKING_ONLY
#include "vossel/storage/compression.hpp"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/storage/compression_pool.hpp"

namespace vossel::storage {
namespace {

using error_set::DecompressError;
using error_set::SharedError;

std::size_t compression_workspace_size() {
  static const std::size_t size = [] {
    const int level = read_compression_level_env();
    std::size_t largest = 0;
    // One size per row of zstd's parameter tables that a fragment can fall in.
    for (unsigned long long hint : {16384ULL, 131072ULL, 262144ULL}) {
      largest = std::max(largest, ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, hint, 0)));
    }
    return largest;
  }();
  return size;
}

// Both pools live until the process ends, so leases never outlive them.
ZstdContextPool& compression_pool() {
  static ZstdContextPool* pool = new ZstdContextPool(ZstdContextKind::Compress, compression_workspace_size());
  return *pool;
}

ZstdContextPool& decompression_pool() {
  static ZstdContextPool* pool = new ZstdContextPool(ZstdContextKind::Decompress, ZSTD_estimateDCtxSize());
  return *pool;
}

// Only the first failure of the process is logged: a broken zstd would
// otherwise log once per fragment.
CompressError zstd_failure(std::string_view reason, std::source_location loc = std::source_location::current()) {
  static std::once_flag logged;
  std::call_once(logged, [&] {
    VOSSEL_LOG(base::kLogError, kCompressLogTarget, std::string("zstd compression failed: ") + std::string(reason));
  });
  return SharedError::internal(kZstdCompressFailed, loc);
}

CompressError compress_error(const char* message, std::source_location loc = std::source_location::current()) {
  return SharedError::internal(message, loc);
}

// A per-thread output area of at least `size` bytes. Compressing into a fresh
// zero-filled bound-sized vector per fragment cost a memset and page faults
// for more bytes than the input; the area is reused and only the compressed
// bytes are copied out.
std::vector<std::byte>& compress_scratch(std::size_t size) {
  thread_local std::vector<std::byte> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch;
}

// Libraries get a real address even for an empty payload.
const std::byte* source_of(std::span<const std::byte> data) {
  static constexpr std::byte kEmpty{};
  return data.empty() ? &kEmpty : data.data();
}

// A compressed payload still in the calling thread's scratch area: valid
// until the thread compresses again.
struct Compressed {
  Fragment header;
  std::span<const std::byte> bytes;
};

// Payloads below this are compressed without a probe: the probe would cost
// about as much as the compression it might save.
constexpr std::size_t kProbeFrom = 16384;
// Order-0 entropy (bits per byte) below which literals alone are worth
// compressing; the level's search then always runs.
constexpr double kLowEntropyBits = 7.5;
// A level-1 result at or above this share of the input (in percent) ends
// the attempt: the level's deeper search does not find the missing savings
// of the 5 percent threshold in such bytes.
constexpr std::uint64_t kProbeGivesUpPercent = 98;

// The order-0 entropy of a sample of `data`: every fourth 256-byte block,
// spread over the whole payload.
double sampled_entropy_bits(std::span<const std::byte> data) {
  // Four tables: runs of one byte (text, padding) would otherwise make every
  // increment wait for the one before it.
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  std::uint32_t total = 0;
  for (std::size_t at = 0; at + 256 <= data.size(); at += 1024) {
    for (std::size_t i = at; i < at + 256; i += 4) {
      ++tables[0][static_cast<std::uint8_t>(data[i])];
      ++tables[1][static_cast<std::uint8_t>(data[i + 1])];
      ++tables[2][static_cast<std::uint8_t>(data[i + 2])];
      ++tables[3][static_cast<std::uint8_t>(data[i + 3])];
    }
    total += 256;
  }
  if (total == 0) return 0;
  std::array<std::uint32_t, 256> counts{};
  for (std::size_t b = 0; b < 256; ++b) counts[b] = tables[0][b] + tables[1][b] + tables[2][b] + tables[3][b];
  double bits = 0;
  for (const std::uint32_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / total;
    bits -= p * std::log2(p);
  }
  return bits;
}

// Whether `data` is bytes that the level's search would only spend time on
// (random, already compressed): high entropy, and zstd's fastest level
// saves almost nothing. Incompressible chunks cost a deep search as much as
// compressible ones, for nothing; this keeps the cost at a fast pass.
bool probe_says_incompressible(ZSTD_CCtx* context, std::span<const std::byte> data, std::vector<std::byte>& scratch) {
  if (data.size() < kProbeFrom || read_compression_level_env() <= 1) return false;
  if (sampled_entropy_bits(data) < kLowEntropyBits) return false;
  const std::size_t written = ZSTD_compressCCtx(context, scratch.data(), scratch.size(), data.data(), data.size(), 1);
  if (ZSTD_isError(written)) return false;  // inconclusive: the real attempt decides
  return static_cast<std::uint64_t>(written) * 100 >= static_cast<std::uint64_t>(data.size()) * kProbeGivesUpPercent;
}


std::expected<Compressed, CompressError> zstd_compress_payload(const Fragment& header,
                                                               std::span<const std::byte> data) {
  std::vector<std::byte>& scratch = compress_scratch(ZSTD_compressBound(header.size_payload));
  std::size_t written = 0;
  {
    auto lease = compression_pool().take();
    if (!lease) return std::unexpected(zstd_failure("no context"));
    auto* context = static_cast<ZSTD_CCtx*>(lease->context());
    if (probe_says_incompressible(context, data.first(header.size_payload), scratch))
      return std::unexpected(NotWorthwhile{});
    written = ZSTD_compressCCtx(context, scratch.data(), scratch.size(), source_of(data), header.size_payload,
                                read_compression_level_env());
  }
  if (ZSTD_isError(written)) return std::unexpected(zstd_failure(ZSTD_getErrorName(written)));
  if (written >= compression_threshold(header.size_payload)) return std::unexpected(NotWorthwhile{});
  return Compressed{Fragment{header.flags | kFragmentFlagZstd, static_cast<std::uint32_t>(written),
                             header.size_content},
                    std::span<const std::byte>(scratch.data(), written)};
}

std::expected<Compressed, CompressError> lz4_compress_payload(const Fragment& header,
                                                              std::span<const std::byte> data) {
  // size_payload is at most 262144 here, so the int conversions are exact.
  const int source_size = static_cast<int>(header.size_payload);
  std::vector<std::byte>& scratch = compress_scratch(static_cast<std::size_t>(LZ4_compressBound(source_size)));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(source_of(data)),
                                           reinterpret_cast<char*>(scratch.data()), source_size,
                                           static_cast<int>(scratch.size()));
  if (written <= 0 || static_cast<std::uint64_t>(written) >= compression_threshold(header.size_payload)) {
    return std::unexpected(NotWorthwhile{});
  }
  return Compressed{Fragment{header.flags | kFragmentFlagLz4, static_cast<std::uint32_t>(written),
                             header.size_content},
                    std::span<const std::byte>(scratch.data(), static_cast<std::size_t>(written))};
}

std::expected<Compressed, CompressError> compress_to_scratch(const Fragment& header, std::span<const std::byte> data,
                                                             CompressionMode mode) {
  if (mode == CompressionMode::Quarn) return std::unexpected(compress_error(kCompressQuarnDeprecated));
  // The output area is sized only after the checks, so a header with a
  // bogus size_payload never makes us reserve its compress bound.
  if (header.size_content > FRAGMENT_SIZE_THRESHOLD) return std::unexpected(compress_error(kFragmentInvalidSizes));
  if ((header.flags & 0xFF) != 0 || header.size_content != header.size_payload) {
    return std::unexpected(compress_error(kCompressIncompatible));
  }
  if (data.size() < header.size_payload) return std::unexpected(compress_error(kFragmentInvalidSizes));
  switch (mode) {
    case CompressionMode::NoCompression:
      return std::unexpected(compress_error(kCompressDisabled));
    case CompressionMode::Lz4:
      return lz4_compress_payload(header, data);
    default:
      return zstd_compress_payload(header, data);
  }
}

DecompressError invalid_data(std::source_location loc = std::source_location::current()) {
  return DecompressError::internal(kInvalidCompressedData, loc);
}

}  // namespace

std::uint64_t compression_threshold(std::uint32_t size_payload) {
  return static_cast<std::uint64_t>(size_payload) * 95 / 100;
}

int parse_compression_level(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kDefaultCompressionLevel;
  std::string_view digits = *text;
  // from_chars takes "-" but not "+"; a lone sign or a sign before another
  // sign is still refused because from_chars must consume every byte.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return kDefaultCompressionLevel;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultCompressionLevel;
  if (value < 1 || value > 22) return kDefaultCompressionLevel;
  return value;
}

int read_compression_level_env() {
  static const int level = [] {
    const char* raw = std::getenv("VOSSEL_COMPRESSION_LEVEL");
    return parse_compression_level(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return level;
}

std::expected<FragmentBytes, CompressError> compress_fragment(const Fragment& header, std::span<const std::byte> data,
                                                              CompressionMode mode) {
  auto compressed = compress_to_scratch(header, data, mode);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return FragmentBytes{compressed->header,
                       std::vector<std::byte>(compressed->bytes.begin(), compressed->bytes.end())};
}

std::expected<Fragment, CompressError> compress_fragment_into(const Fragment& header, std::span<const std::byte> data,
                                                              CompressionMode mode, std::vector<std::uint8_t>& out) {
  auto compressed = compress_to_scratch(header, data, mode);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  const auto* first = reinterpret_cast<const std::uint8_t*>(compressed->bytes.data());
  out.assign(first, first + compressed->bytes.size());
  return compressed->header;
}

namespace {

// Decodes into `out` (its whole size is the capacity) and gives the length
// the payload decoded to; the caller decides whether that length is right.
std::expected<std::size_t, DecompressError> decode_payload(const Fragment& header, std::span<const std::byte> payload,
                                                           std::span<std::byte> out) {
  // Never hand a null pointer to the libraries, even for empty content.
  std::byte empty_sink{};
  void* dst = out.empty() ? static_cast<void*>(&empty_sink) : static_cast<void*>(out.data());
  const void* src = header.size_payload == 0 ? static_cast<const void*>(&empty_sink)
                                             : static_cast<const void*>(payload.data());

  if ((header.flags & kFragmentFlagLz4) != 0) {
    int restored = -1;
    if (header.size_payload <= static_cast<std::uint32_t>(INT_MAX) && out.size() <= static_cast<std::size_t>(INT_MAX)) {
      restored = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst),
                                     static_cast<int>(header.size_payload), static_cast<int>(out.size()));
    }
    if (restored < 0) {
      VOSSEL_LOG(base::kLogInfo, kCompressLogTarget, "LZ4 decompress failed: " + std::to_string(restored));
      return std::unexpected(invalid_data());
    }
    return static_cast<std::size_t>(restored);
  }
  if ((header.flags & kFragmentFlagQuarn) != 0) return std::unexpected(DecompressError::internal(kQuarnUnsupported));
  if ((header.flags & kFragmentFlagZstd) != 0) {
    std::size_t restored = 0;
    {
      auto lease = decompression_pool().take();
      if (!lease) return std::unexpected(DecompressError::internal(kZstdContextUnavailable));
      restored = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(lease->context()), dst, out.size(), src,
                                     header.size_payload);
    }
    if (ZSTD_isError(restored)) {
      VOSSEL_LOG(base::kLogInfo, kCompressLogTarget, "Zstd decompress failed: " + std::to_string(restored));
      return std::unexpected(invalid_data());
    }
    return restored;
  }
  return std::unexpected(DecompressError::internal(kUnknownCompression));
}

}  // namespace

std::expected<Fragment, DecompressError> decompress_fragment_into(const Fragment& header,
                                                                  std::span<const std::byte> payload,
                                                                  std::span<std::byte> out) {
  // size_content comes from disk: checked before anything is written.
  if (header.size_content > FRAGMENT_SIZE_THRESHOLD || payload.size() < header.size_payload ||
      out.size() < header.size_content) {
    return std::unexpected(DecompressError::internal(kFragmentInvalidSizes));
  }
  const std::size_t content_size = static_cast<std::size_t>(header.size_content);
  auto restored = decode_payload(header, payload, out.first(content_size));
  if (!restored) return std::unexpected(std::move(restored).error());
  if (*restored != content_size) {
    VOSSEL_LOG(base::kLogInfo, kCompressLogTarget,
               std::string((header.flags & kFragmentFlagLz4) != 0 ? "LZ4" : "Zstd") +
                   " decompress failed: " + std::to_string(*restored));
    return std::unexpected(invalid_data());
  }
  const auto size = static_cast<std::uint32_t>(content_size);
  return Fragment{header.flags & kFragmentKeptOnDecompress, size, header.size_content};
}

std::expected<std::vector<std::byte>, DecompressError> decompress_payload_any_length(
    const Fragment& header, std::span<const std::byte> payload) {
  if (payload.size() < header.size_payload) return std::unexpected(DecompressError::internal(kFragmentInvalidSizes));
  // No fragment holds more content than this, whatever its header says.
  std::vector<std::byte> out(static_cast<std::size_t>(FRAGMENT_SIZE_THRESHOLD));
  auto restored = decode_payload(header, payload, out);
  if (!restored) return std::unexpected(std::move(restored).error());
  out.resize(*restored);
  return out;
}

std::expected<FragmentBytes, DecompressError> decompress_fragment(const Fragment& header,
                                                                  std::span<const std::byte> payload) {
  // Checked before the output buffer is reserved: size_content comes from disk.
  if (header.size_content > FRAGMENT_SIZE_THRESHOLD || payload.size() < header.size_payload) {
    return std::unexpected(DecompressError::internal(kFragmentInvalidSizes));
  }
  std::vector<std::byte> out(static_cast<std::size_t>(header.size_content));
  auto decoded = decompress_fragment_into(header, payload, out);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return FragmentBytes{*decoded, std::move(out)};
}

}  // namespace vossel::storage
