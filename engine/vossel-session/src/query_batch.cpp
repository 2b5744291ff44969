/*
 * Compares sizes before and after a query and turns a mismatch into an internal transport error
 * that carries the numbers and the caller's source location.
 */
#include "vossel/session/query_batch.hpp"

#include <string>

namespace vossel::session {

std::expected<void, error_set::TransportError> check_query_batch(std::size_t count, std::source_location loc) {
  // The limit itself passes: 1365 is accepted, 1366 is refused.
  if (count <= kMaxQueryAddresses) return {};
  return std::unexpected(
      error_set::TransportError::internal("query: Invalid address batch count: " + std::to_string(count), loc));
}

std::expected<void, error_set::TransportError> check_query_reply(std::size_t addresses, std::size_t reply,
                                                                 std::source_location loc) {
  // For zero addresses only an empty reply passes.
  if (reply == addresses) return {};
  return std::unexpected(error_set::TransportError::internal(
      "query: Server returned query payload of wrong size, expected " + std::to_string(addresses) + " got " +
          std::to_string(reply),
      loc));
}

}  // namespace vossel::session
