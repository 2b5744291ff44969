#pragma once
// Fetching one stored fragment for a comparison: the local store first, then
// the peer through the storage session. Nothing fetched is cached locally.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "vossel/base/backoff.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::write {

// Where a comparison reads stored content from.
struct StoredContentSource {
  std::shared_ptr<store::ImmutableStorage> store;  // required
  storage::Partition partition{};
  std::shared_ptr<session::StorageSession> session;  // none: local only
  bool skip_hash_check = false;
  base::RetryState peer_retry{.current_delay_ms = 50, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 60,
                              .jitter = 0.5f};
};

// The fragment at `address` as stored (header and payload, still compressed
// when stored so), or nullopt when neither the store nor the peer serves one
// whose sizes agree with its header. Unless skip_hash_check, the (decoded)
// payload must hash to the address.
asio::awaitable<std::optional<store::StoredFragment>> fetch_stored_fragment(const StoredContentSource& source,
                                                                            const storage::Address& address);

}  // namespace vossel::write
