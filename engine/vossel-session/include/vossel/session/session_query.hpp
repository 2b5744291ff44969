#pragma once
// Asking the storage server about a list of addresses over the repository's
// storage session, and the one-item question built on it: does the remote
// hold this immutable item?
//
// The session's transport is taken for the query and released right after
// the transport's query has ended or been dropped, also when the caller drops
// the query midway; the session itself is left as it was. Any number of
// queries may run on one session at once, each holding its own reference.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/session/storage_transport.hpp"

namespace vossel::session {

// The server's answer bytes for `addresses`, unread and unchanged; the
// addresses reach the transport as given (order and repetitions kept, no
// count check). Errors: the session's resolution (then no query is started)
// or the transport's query, both unchanged in kind and frames.
asio::awaitable<SessionResult<std::vector<std::uint8_t>>> session_query(StorageSession& session,
                                                                        std::span<const storage::Address> addresses);

// Whether the remote holds the immutable item `hash` (asked with a zero
// tail): an answer byte 0 says it does, any other byte that it does not.
// A failed query is returned, never taken for "not held": callers record
// what they decide from the answer, and a wrong "not held" would be kept.
// An answer that is not exactly one byte is a broken reply: "query: Server
// returned query payload of wrong size, expected 1 got {n}".
asio::awaitable<SessionResult<bool>> query_remote_item(StorageSession& session, const storage::Hash32& hash);

}  // namespace vossel::session
