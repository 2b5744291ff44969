#pragma once
// The client of a server's lock service: take, query, inspect and release
// locks on resources (a branch id, a hash and a description).
//
// Every operation is one unary call in the call frame (slow-down resends, up
// to 3 attempts with a reconnect on Disconnected), with one information line
// per attempt (target "vossel_transport::grpc::lock_client"). Count and order
// of what comes back are the server's. Received byte fields: a branch is its
// first 16 bytes, a hash its first 32; shorter ones give zeros; a lock
// without resource gives an empty one and without time 0.
//
// Answers of up to 32 MiB are taken (the admin client's up to 4 MiB); a
// larger one fails as Oversized, without a second request.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/grpc/service_client.hpp"
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

struct LockResource {
  std::string description;
  storage::Id16 branch{};
  storage::Hash32 hash{};
  bool operator==(const LockResource&) const = default;
};

struct LockEntry {
  LockResource resource;
  std::string owner;
  std::uint64_t locked_at_ms = 0;  // since the Unix epoch; 0: the server sent no time
};

class LockServiceClient {
 public:
  virtual ~LockServiceClient() = default;
  // 0: "Lock", or "AdminLock" on behalf of `owner` when one is given (even empty).
  virtual asio::awaitable<TransportResult<std::vector<LockEntry>>> lock(std::span<const LockResource> resources,
                                                                        std::optional<std::string> owner) = 0;
  // 1: each filter that is given is sent, an empty text included.
  virtual asio::awaitable<TransportResult<std::vector<LockEntry>>> query(std::optional<storage::Id16> branch,
                                                                         std::optional<std::string> first_filter,
                                                                         std::optional<std::string> second_filter) = 0;
  // 2
  virtual asio::awaitable<TransportResult<std::vector<LockEntry>>> status(std::span<const LockResource> resources) = 0;
  // 3: the resources that were released.
  virtual asio::awaitable<TransportResult<std::vector<LockResource>>> unlock(
      std::span<const LockResource> resources) = 0;
};

asio::awaitable<TransportResult<std::shared_ptr<LockServiceClient>>> connect_lock_client(ServiceClientOptions options);

// The administration service: obliterating a stored payload.
class AdminServiceClient {
 public:
  virtual ~AdminServiceClient() = default;
  // 0: logged (target "vossel_transport::grpc::admin_client") as "Initiating
  // remote obliterate for address <hash hex>-<context hex>".
  virtual asio::awaitable<TransportResult<void>> obliterate(storage::Address address) = 0;
};

asio::awaitable<TransportResult<std::shared_ptr<AdminServiceClient>>> connect_admin_client(ServiceClientOptions options);

}  // namespace vossel::grpc
