#pragma once
// A remote connection's revision-service clients: built lazily, once per
// repository, and cached on the connection so that every later request on it
// reuses the same channel. The cache lives as long as the connection.
//
// A connection that failed to establish answers with its failure and, once,
// removes its entries from the process-wide connection registry, so the next
// call acquires a fresh connection. A failed client build caches nothing.
//
// Safe to call from many tasks at once. No lock is held while awaiting the
// establishment or the factory; two tasks that miss together may both build
// a client, and the later insertion replaces (and releases) the earlier one.

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vossel/service_client/revision_service_client.hpp"

namespace vossel::history {

using service_client::RepositoryId;
using service_client::RevisionServiceClient;
using service_client::TransportError;
using service_client::TransportResult;

// Where the transport's factory reaches the revision service.
struct RevisionEndpoint {
  std::string address;
  std::vector<std::pair<std::string, std::string>> channel_settings;
};

// What the transport lends the connection.
struct RevisionConnectionParts {
  // Completes with the establishment outcome (pending until the connection
  // is up or has failed).
  std::function<asio::awaitable<TransportResult<void>>()> established;
  // The transport's client factory.
  std::function<asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>>(
      const RepositoryId&, const RevisionEndpoint&)>
      make_client;
  // Removes all of this connection's entries from the connection registry.
  std::function<void()> unregister;
  RevisionEndpoint endpoint;
  bool identity_required = false;
};

class RevisionServiceConnection final : public service_client::RemoteConnection {
 public:
  explicit RevisionServiceConnection(RevisionConnectionParts parts) : parts_(std::move(parts)) {}

  asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_service(
      const RepositoryId& repository) override;
  bool identity_required() const override { return parts_.identity_required; }

  // Inserts `client` under `repository`; the previous entry, if any, is
  // returned for the caller to release outside the cache's lock.
  std::shared_ptr<RevisionServiceClient> client_cache_insert(const RepositoryId& repository,
                                                             std::shared_ptr<RevisionServiceClient> client);

 private:
  // Once per connection, however many callers see the failure.
  void unregister_connection_entries();

  RevisionConnectionParts parts_;
  std::mutex cache_mutex_;
  std::map<RepositoryId, std::shared_ptr<RevisionServiceClient>> cache_;
  std::atomic<bool> unregistered_{false};
};

}  // namespace vossel::history
