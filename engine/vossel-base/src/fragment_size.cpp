/*
 * Validates the size fields of a fragment entry and reports a violation as an error value, leaving
 * the entry untouched. The payload check runs the threshold check first and only then compares the
 * real buffer length, while the plain-fragment check stands alone and applies no threshold.
 */
#include "vossel/base/fragment_size.hpp"

#include <string>

namespace vossel::base {

using error_set::DataStoreError;

std::expected<void, DataStoreError> check_fragment_sizes(const ImmutableDataSizes& entry) {
  if (entry.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(DataStoreError::make(
        error_set::Oversized{"fragment size_payload " + std::to_string(entry.size_payload) +
                             " exceeds FRAGMENT_SIZE_THRESHOLD " + std::to_string(FRAGMENT_SIZE_THRESHOLD)}));
  }
  // size_content may exceed the threshold only when the fragmented flag is set; size_payload is
  // bounded either way. The comparisons are strict, so a size equal to the threshold passes.
  if ((entry.flags & kFragmentFlagFragmented) == 0 && entry.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(DataStoreError::make(
        error_set::Oversized{"unfragmented size_content " + std::to_string(entry.size_content) +
                             " exceeds FRAGMENT_SIZE_THRESHOLD " + std::to_string(FRAGMENT_SIZE_THRESHOLD)}));
  }
  return {};
}

std::expected<void, DataStoreError> check_fragment_payload(const ImmutableDataSizes& entry,
                                                           std::uint64_t buffer_length) {
  if (auto sizes = check_fragment_sizes(entry); !sizes.has_value()) return sizes;
  if (buffer_length != entry.size_payload) {
    return std::unexpected(DataStoreError::internal("fragment payload length mismatch: buffer " +
                                                    std::to_string(buffer_length) + " vs size_payload " +
                                                    std::to_string(entry.size_payload)));
  }
  return {};
}

std::expected<void, DataStoreError> check_plain_fragment(const ImmutableDataSizes& entry) {
  // Any set flag skips this comparison. With flags 0, 100 content bytes beside 90 payload bytes
  // are an internal error.
  if (entry.flags == 0 && entry.size_content != entry.size_payload) {
    return std::unexpected(DataStoreError::internal("uncompressed unfragmented fragment has mismatching size_payload " +
                                                    std::to_string(entry.size_payload) + " and size_content " +
                                                    std::to_string(entry.size_content)));
  }
  return {};
}

}  // namespace vossel::base
