#pragma once
// Where a comparison of working files reads stored content from. Its
// fragments are fetched with read::load_fragment: the local store first (and
// a local write of the same fragment still in progress), then the peer
// through the storage session.

#include <memory>

#include "vossel/base/backoff.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::write {

struct StoredContentSource {
  std::shared_ptr<store::ImmutableStorage> store;  // required
  storage::Partition partition{};
  std::shared_ptr<session::StorageSession> session;  // none: local only
  bool skip_hash_check = false;
  base::RetryState peer_retry{.current_delay_ms = 50, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 60,
                              .jitter = 0.5f};
};

}  // namespace vossel::write
