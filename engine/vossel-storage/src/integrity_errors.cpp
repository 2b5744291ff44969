#include "vossel/storage/integrity_errors.hpp"

#include <utility>

#include "vossel/storage/error_set_source.hpp"

namespace vossel::storage {

namespace {

template <error_set::AnyErrorSet Set>
error_set::DataStoreError wrap_verification_failure(Set error, const char* context, std::source_location location) {
  using namespace error_set;
  Traced<Internal> traced{Internal{make_error_set_source(std::move(error))},
                          Trace::starting_with(Location::with_context(context, location))};
  return DataStoreError(std::move(traced));
}

}  // namespace

error_set::DataStoreError decompression_failure_error(error_set::DecompressError error,
                                                      std::source_location location) {
  return wrap_verification_failure(std::move(error), kDecompressionFailureContext, location);
}

error_set::DataStoreError payload_load_failure_error(error_set::SharedError error, std::source_location location) {
  return wrap_verification_failure(std::move(error), kPayloadLoadFailureContext, location);
}

}  // namespace vossel::storage
