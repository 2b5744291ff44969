#pragma once
// Content-defined cut points: FastCDC in its 2020 form (two bytes per step,
// cut-point skipping up to the minimum size, normalised chunking with a strict
// mask before the average size and a loose one after it).
//
// Pure and header-only: no allocation, no I/O, no shared state, so any thread
// may use a `FastCdc` value at the same time as others.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vossel/storage/cdc_gear.hpp"

namespace vossel::storage {

// Why a set of chunking sizes was refused.
enum class CdcError {
  InvalidLevel,
  MinSizeOutOfRange,
  SizesOutOfOrder,
  MaxSizeOutOfRange,
  AverageSizeOutOfRange,
};

// The one message of each `CdcError`.
constexpr std::string_view cdc_error_message(CdcError error) noexcept {
  switch (error) {
    case CdcError::InvalidLevel:
      return "chunker normalization level must be 0 to 3";
    case CdcError::MinSizeOutOfRange:
      return "chunker minimum size must be at least 64 bytes";
    case CdcError::SizesOutOfOrder:
      return "chunker sizes must satisfy minimum <= average <= maximum";
    case CdcError::MaxSizeOutOfRange:
      return "chunker maximum size must be at most 16777216 bytes";
    case CdcError::AverageSizeOutOfRange:
      return "chunker average size has no cut mask at this normalization level";
  }
  return "unknown chunker error";
}

// Requested chunk sizes in bytes and the normalisation level.
struct FastCdcParams {
  std::size_t min_size = 0;
  std::size_t avg_size = 0;
  std::size_t max_size = 0;
  unsigned level = 1;
};

// One cut: the gear hash at the cut (0 when the input was too short to hash)
// and the length of the chunk that starts at the beginning of the input.
struct CutPoint {
  std::uint64_t hash = 0;
  std::size_t length = 0;

  friend constexpr bool operator==(const CutPoint&, const CutPoint&) = default;
};

// round(log2(value)) for 1 <= value < 2^32. log2 is never exactly k + 0.5 for
// an integer, so comparing value^2 with 2^(2k+1) rounds without floating point.
constexpr unsigned cdc_rounded_log2(std::uint64_t value) noexcept {
  unsigned bits = 0;
  while ((value >> (bits + 1)) != 0) ++bits;
  if (value * value > (std::uint64_t{1} << (2 * bits + 1))) ++bits;
  return bits;
}

// A validated chunker: sizes plus the masks derived from them.
class FastCdc {
 public:
  // Checks `params`: level 0 to 3, 64 <= min <= avg <= max <= 16 MiB, and a
  // mask for round(log2(avg)) +- level. Never fails otherwise.
  static constexpr std::expected<FastCdc, CdcError> create(const FastCdcParams& params) noexcept {
    if (params.level > 3) return std::unexpected(CdcError::InvalidLevel);
    if (params.min_size < 64) return std::unexpected(CdcError::MinSizeOutOfRange);
    if (params.min_size > params.avg_size || params.avg_size > params.max_size) {
      return std::unexpected(CdcError::SizesOutOfOrder);
    }
    if (params.max_size > kMaxSizeLimit) return std::unexpected(CdcError::MaxSizeOutOfRange);
    const unsigned bits = cdc_rounded_log2(params.avg_size);
    if (bits < kCdcMinMaskBits + params.level || bits + params.level > kCdcMaxMaskBits) {
      return std::unexpected(CdcError::AverageSizeOutOfRange);
    }
    return FastCdc(params, kCdcMasks[bits + params.level], kCdcMasks[bits - params.level]);
  }

  constexpr std::size_t min_size() const noexcept { return min_; }
  constexpr std::size_t avg_size() const noexcept { return avg_; }
  constexpr std::size_t max_size() const noexcept { return max_; }
  constexpr unsigned level() const noexcept { return level_; }
  constexpr std::uint64_t strict_mask() const noexcept { return mask_s_; }
  constexpr std::uint64_t loose_mask() const noexcept { return mask_l_; }

  // The first chunk of `data`: never longer than max_size() nor than `data`;
  // at least min_size() - 1 long (min_size() itself when it is even) unless
  // `data` is shorter. Input of at most min_size() bytes is one chunk with
  // hash 0. Depends only on the first max_size() bytes of `data`.
  constexpr CutPoint cut(std::span<const std::uint8_t> data) const noexcept {
    std::size_t remaining = data.size();
    if (remaining <= min_) return {0, remaining};
    if (remaining > max_) remaining = max_;
    const std::size_t center = std::min(avg_, remaining);
    const std::uint8_t* const p = data.data();
    std::uint64_t hash = 0;

    // Positions are even: each step adds the byte at i (shifted gear, tested
    // against the shifted mask) and the one at i + 1. Both loops stop at an
    // even bound at or below `remaining`, so p[i + 1] is always in range.
    std::size_t i = min_ & ~std::size_t{1};
    const std::size_t strict_end = center & ~std::size_t{1};
    const std::uint64_t mask_s = mask_s_;
    const std::uint64_t mask_s_shifted = mask_s_ << 1;
    for (; i < strict_end; i += 2) {
      hash = (hash << 2) + kCdcGearShifted[p[i]];
      if ((hash & mask_s_shifted) == 0) [[unlikely]] return {hash, i};
      hash += kCdcGear[p[i + 1]];
      if ((hash & mask_s) == 0) [[unlikely]] return {hash, i + 1};
    }
    const std::size_t loose_end = remaining & ~std::size_t{1};
    const std::uint64_t mask_l = mask_l_;
    const std::uint64_t mask_l_shifted = mask_l_ << 1;
    for (; i < loose_end; i += 2) {
      hash = (hash << 2) + kCdcGearShifted[p[i]];
      if ((hash & mask_l_shifted) == 0) [[unlikely]] return {hash, i};
      hash += kCdcGear[p[i + 1]];
      if ((hash & mask_l) == 0) [[unlikely]] return {hash, i + 1};
    }
    return {hash, remaining};
  }

 private:
  static constexpr std::size_t kMaxSizeLimit = std::size_t{16} * 1024 * 1024;

  constexpr FastCdc(const FastCdcParams& params, std::uint64_t mask_s, std::uint64_t mask_l) noexcept
      : min_(params.min_size),
        avg_(params.avg_size),
        max_(params.max_size),
        level_(params.level),
        mask_s_(mask_s),
        mask_l_(mask_l) {}

  std::size_t min_;
  std::size_t avg_;
  std::size_t max_;
  unsigned level_;
  std::uint64_t mask_s_;  // strict: used before the average size
  std::uint64_t mask_l_;  // loose: used from the average size on
};

// The engine's content-defined chunk sizes.
inline constexpr std::size_t kChunkMinSize = 32768;
inline constexpr std::size_t kChunkAvgSize = 65536;
inline constexpr std::size_t kChunkMaxSize = 262144;
inline constexpr unsigned kChunkLevel = 1;

// The engine's chunker; the sizes above are valid, checked at compile time.
inline constexpr FastCdc kEngineFastCdc =
    FastCdc::create({.min_size = kChunkMinSize, .avg_size = kChunkAvgSize, .max_size = kChunkMaxSize,
                     .level = kChunkLevel})
        .value();

}  // namespace vossel::storage
