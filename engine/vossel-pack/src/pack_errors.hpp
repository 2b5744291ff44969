#pragma once
// Error construction shared by the packstore sources.

#include <source_location>
#include <string>
#include <string_view>

#include "vossel/io/io_error.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::pack::detail {

// `Internal` with the I/O error as source and `message` as context.
inline storage::StoreError io_failure(const io::IoError& error, std::string_view message,
                                      std::source_location loc = std::source_location::current()) {
  return storage::StoreError(io::io_error_into_traced(error, message, loc));
}

// `Internal` whose text is `message` itself.
inline storage::StoreError plain_failure(std::string message,
                                         std::source_location loc = std::source_location::current()) {
  return storage::StoreError::internal(std::move(message), loc);
}

// A wait between tries that a cancellation signal ended, reported as a
// cancelled read or write is, with `message` as context.
inline storage::StoreError caller_stopped_waiting(std::string_view message,
                                                  std::source_location loc = std::source_location::current()) {
  return io_failure(io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"),
                    message, loc);
}

// A lock wait that a cancellation signal ended.
inline storage::StoreError lock_wait_cancelled(std::source_location loc = std::source_location::current()) {
  return plain_failure("packstore lock wait cancelled", loc);
}

}  // namespace vossel::pack::detail
