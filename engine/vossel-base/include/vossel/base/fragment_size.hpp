#pragma once
// Checks of a stored fragment's index entry before the immutable content
// store trusts it: its sizes against each other, against a payload buffer and
// against the fragment size threshold. They report, they repair nothing; each
// error's first frame is the check that failed.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::base {

inline constexpr std::uint64_t FRAGMENT_SIZE_THRESHOLD = 262144;  // 256 KiB

// Bit of `flags`: the fragment is stored in pieces.
inline constexpr std::uint8_t kFragmentFlagFragmented = 0x01;

// The three fields of a fragment's index entry (`ImmutableData`) the checks read.
struct ImmutableDataSizes {
  std::uint8_t flags = 0;  // 0: a plain copy of the content (neither compressed nor fragmented)
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
};

// size_payload above the threshold, or an unfragmented entry whose
// size_content is above it, fails with `Oversized` carrying
// "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}" or
// "unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}".
// Sizes equal to the threshold pass.
std::expected<void, error_set::DataStoreError> check_fragment_sizes(const ImmutableDataSizes& entry);

// `check_fragment_sizes` (its error returned unchanged), then a buffer whose
// length differs from size_payload fails with `Internal`:
// "fragment payload length mismatch: buffer {} vs size_payload {}".
std::expected<void, error_set::DataStoreError> check_fragment_payload(const ImmutableDataSizes& entry,
                                                                      std::uint64_t buffer_length);

// A plain entry (flags 0) whose size_content differs from size_payload fails
// with `Internal`: "uncompressed unfragmented fragment has mismatching
// size_payload {} and size_content {}". Any other entry passes.
std::expected<void, error_set::DataStoreError> check_plain_fragment(const ImmutableDataSizes& entry);

}  // namespace vossel::base
