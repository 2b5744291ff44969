#pragma once
// The limits a storage transport that frames its own queries (QUIC, the
// local service socket) puts on a query: the batch of addresses it sends and
// the reply it accepts. The gRPC transport leaves both to its server.
//
// A query carries its addresses as consecutive 48-byte records in one frame;
// 1365 records are the most that fit the 65,520 bytes a frame may carry.

#include <cstddef>
#include <expected>
#include <source_location>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::session {

inline constexpr std::size_t kMaxQueryAddresses = 1365;

// Refuses a batch of more than kMaxQueryAddresses addresses with
// "query: Invalid address batch count: {count}". An empty batch passes.
std::expected<void, error_set::TransportError> check_query_batch(
    std::size_t count, std::source_location loc = std::source_location::current());

// Refuses a reply that is not one byte per address asked with "query: Server
// returned query payload of wrong size, expected {addresses} got {reply}".
std::expected<void, error_set::TransportError> check_query_reply(
    std::size_t addresses, std::size_t reply, std::source_location loc = std::source_location::current());

}  // namespace vossel::session
