#pragma once
// Content-defined cuts from a hash scan done ahead of the cutting.
//
// The gear hash at a position depends only on the 64 bytes ending there: each
// step shifts the hash left by one, so older bytes fall out. Which positions
// pass a cut mask can therefore be found for a whole window at once, on any
// thread, before anyone knows where the previous chunk ends. Cutting then
// walks those few positions instead of hashing every byte again, and gives
// exactly what FastCdc::cut gives on the same bytes.
//
// Pure and header-only; no shared state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/storage/cdc.hpp"

namespace vossel::storage {

// A position whose full gear hash passes the strict mask, the loose mask or
// both, packed as position << 2 | strict flag | loose flag.
using CdcCandidate = std::uint64_t;
inline constexpr CdcCandidate kCdcCandidateStrict = 2;
inline constexpr CdcCandidate kCdcCandidateLoose = 1;
constexpr std::uint64_t cdc_candidate_position(CdcCandidate candidate) noexcept { return candidate >> 2; }

// Bytes a position's full gear hash depends on: the position's own and the
// 63 before it.
inline constexpr std::size_t kCdcHashHistory = 64;

// A mask bit at 63 would make the two-bytes-per-step tests of FastCdc::cut
// differ from a test of the plain hash; none of the table's masks has one.
static_assert(std::all_of(kCdcMasks.begin(), kCdcMasks.end(), [](std::uint64_t m) { return (m >> 63) == 0; }),
              "a cut mask uses bit 63");

namespace detail {

inline std::uint64_t full_gear_hash(const std::uint8_t* end_byte) noexcept {
  std::uint64_t hash = 0;
  for (const std::uint8_t* p = end_byte - (kCdcHashHistory - 1); p <= end_byte; ++p) hash = (hash << 1) + kCdcGear[*p];
  return hash;
}

}  // namespace detail

// Appends, in order, the candidates of the positions origin + j for j in
// [first, bytes.size()), where bytes[0] is at file position `origin`. Each
// needs its 63 bytes of history in `bytes`, so `first` is at least 63 (a
// smaller one is raised to 63).
inline void scan_cut_candidates(const FastCdc& cdc, std::span<const std::uint8_t> bytes, std::uint64_t origin,
                                std::size_t first, std::vector<CdcCandidate>& out) {
  first = std::max(first, kCdcHashHistory - 1);
  if (first >= bytes.size()) return;
  const std::uint64_t strict = cdc.strict_mask();
  const std::uint64_t loose = cdc.loose_mask();
  // A position passing either mask passes their common bits; only those are
  // looked at closer.
  const std::uint64_t common = strict & loose;
  const std::uint8_t* const p = bytes.data();
  std::uint64_t hash = 0;
  for (std::size_t i = first - (kCdcHashHistory - 1); i < first; ++i) hash = (hash << 1) + kCdcGear[p[i]];
  const auto note = [&](std::size_t j, std::uint64_t h) {
    const CdcCandidate flags = ((h & strict) == 0 ? kCdcCandidateStrict : 0) | ((h & loose) == 0 ? kCdcCandidateLoose : 0);
    if (flags != 0) out.push_back(((origin + j) << 2) | flags);
  };
  std::size_t j = first;
  const std::size_t n = bytes.size();
  // Two bytes per step, as FastCdc::cut: the first half-step holds twice the
  // hash, tested against the shifted mask.
  const std::uint64_t common_shifted = common << 1;
  for (; j + 1 < n; j += 2) {
    hash = (hash << 2) + kCdcGearShifted[p[j]];
    if ((hash & common_shifted) == 0) [[unlikely]] note(j, hash >> 1);
    hash += kCdcGear[p[j + 1]];
    if ((hash & common) == 0) [[unlikely]] note(j + 1, hash);
  }
  if (j < n) {
    hash = (hash << 1) + kCdcGear[p[j]];
    if ((hash & common) == 0) note(j, hash);
  }
}

// As cdc.cut(data), where data[0] is at file position `origin` and
// `candidates` (in order) holds every candidate among the positions of data
// from (min_size() & ~1) + 63 on that the cut may reach (earlier ones and
// ones outside data may be present or not). The first 64 positions after the
// skipped minimum are hashed here, since their hash does not yet span a full
// history.
inline CutPoint cut_with_candidates(const FastCdc& cdc, std::span<const std::uint8_t> data, std::uint64_t origin,
                                    std::span<const CdcCandidate> candidates) noexcept {
  std::size_t remaining = data.size();
  if (remaining <= cdc.min_size()) return {0, remaining};
  if (remaining > cdc.max_size()) remaining = cdc.max_size();
  const std::size_t center = std::min(cdc.avg_size(), remaining);
  const std::uint8_t* const p = data.data();
  const std::size_t begin = cdc.min_size() & ~std::size_t{1};
  const std::size_t strict_end = center & ~std::size_t{1};
  const std::size_t loose_end = remaining & ~std::size_t{1};
  const std::size_t hashed_end = std::min(begin + kCdcHashHistory, loose_end);

  // The hash value FastCdc::cut holds at position j (twice the hash at an
  // even one), for j at least 63 past `begin`.
  const auto value_at = [&](std::size_t j) {
    const std::uint64_t h = detail::full_gear_hash(p + j);
    return (j % 2 == 0) ? h << 1 : h;
  };

  std::uint64_t hash = 0;
  for (std::size_t i = begin; i < hashed_end; i += 2) {
    const bool use_strict = i < strict_end;
    const std::uint64_t mask = use_strict ? cdc.strict_mask() : cdc.loose_mask();
    hash = (hash << 2) + kCdcGearShifted[p[i]];
    if ((hash & (mask << 1)) == 0) return {hash, i};
    hash += kCdcGear[p[i + 1]];
    if ((hash & mask) == 0) return {hash, i + 1};
  }
  if (hashed_end == loose_end) return {hash, remaining};

  const std::uint64_t first = origin + hashed_end;
  auto it = std::lower_bound(candidates.begin(), candidates.end(), first << 2);
  for (; it != candidates.end(); ++it) {
    const std::size_t j = static_cast<std::size_t>(cdc_candidate_position(*it) - origin);
    if (j >= loose_end) break;
    const CdcCandidate wanted = j < strict_end ? kCdcCandidateStrict : kCdcCandidateLoose;
    if ((*it & wanted) != 0) return {value_at(j), j};
  }
  return {value_at(loose_end - 1), remaining};
}

}  // namespace vossel::storage
