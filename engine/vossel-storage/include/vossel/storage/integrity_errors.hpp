#pragma once
// The errors with which the immutable store's integrity verification reports a
// stored payload that could not be decompressed or loaded.

#include <source_location>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::storage {

inline constexpr const char* kDecompressionFailureContext =
    "Integrity verification failed: payload decompression error";
inline constexpr const char* kPayloadLoadFailureContext = "Integrity verification failed: unable to load payload";

// `Internal` whose source is `error` (whole, with its own trace) and whose new
// trace holds one frame: `location` with kDecompressionFailureContext.
error_set::DataStoreError decompression_failure_error(error_set::DecompressError error,
                                                      std::source_location location = std::source_location::current());

// As above for a payload that failed to load, with kPayloadLoadFailureContext.
error_set::DataStoreError payload_load_failure_error(error_set::SharedError error,
                                                     std::source_location location = std::source_location::current());

}  // namespace vossel::storage
