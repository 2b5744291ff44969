/*
 * Hands out one cached revision-service client per repository, building it on first use after the
 * connection has reported itself established; if establishing fails, the connection's entries are
 * unregistered.
 */
#include "vossel/history/revision_connection.hpp"

namespace vossel::history {

asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> RevisionServiceConnection::connect_revision_service(
    const RepositoryId& repository) {
  if (parts_.established) {
    auto outcome = co_await parts_.established();
    if (!outcome) {
      unregister_connection_entries();
      co_return std::unexpected(std::move(outcome).error());
    }
  }
  {
    // The lock covers only the lookup and is released before the next co_await, since a coroutine
    // may resume on another thread. Two callers can therefore both miss and build; the later
    // insert replaces the earlier client.
    std::lock_guard lock(cache_mutex_);
    if (auto hit = cache_.find(repository); hit != cache_.end()) co_return hit->second;
  }
  if (!parts_.make_client) co_return std::unexpected(TransportError::internal("no revision-service client factory"));
  auto built = co_await parts_.make_client(repository, parts_.endpoint);
  if (!built) co_return std::unexpected(std::move(built).error());
  // Released here, after the lock is gone.
  auto replaced = client_cache_insert(repository, *built);
  co_return std::move(*built);
}

std::shared_ptr<RevisionServiceClient> RevisionServiceConnection::client_cache_insert(
    const RepositoryId& repository, std::shared_ptr<RevisionServiceClient> client) {
  std::lock_guard lock(cache_mutex_);
  auto& slot = cache_[repository];
  // After the swap, client holds the previous entry, or null for a new slot. Returning it lets its
  // destructor run outside the lock.
  std::swap(slot, client);
  return client;
}

void RevisionServiceConnection::unregister_connection_entries() {
  // The atomic exchange lets only the first caller through, so repeated failures unregister once.
  if (unregistered_.exchange(true)) return;
  if (parts_.unregister) parts_.unregister();
}

}  // namespace vossel::history
