#pragma once
// The notification service's one method: a long-lived stream of a
// repository's events (branches pushed, created, deleted; resources locked
// and unlocked; payloads obliterated; extension events). Reconnecting after
// a failure is the caller's choice: nothing here retries, but each subscribe
// opens its stream on a live channel (a given-up channel revived, one stuck
// in gRPC's reconnect back-off connected afresh, one attempt each), and a
// refused token is replaced before the caller's next subscribe.
//
// Received byte fields: repositories and branches are their first 16 bytes,
// revisions and hashes their first 32; shorter ones give zeros.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossel/grpc/lock_client.hpp"
#include "vossel/grpc/service_client.hpp"
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

struct ExtensionEvent {
  std::string type;
  std::string payload_type_url;
  std::string payload_value;
};
struct BranchPushedEvent {
  storage::Hash32 revision{};
  std::uint64_t revision_number = 0;
  storage::Id16 branch{};
  std::string user_id;
};
struct ResourcesLockedEvent {
  std::string user_id;
  std::vector<LockResource> resources;
};
struct ResourcesUnlockedEvent {
  std::string user_id;
  std::vector<LockResource> resources;
};
struct BranchDeletedEvent {
  storage::Id16 branch{};
};
struct BranchCreatedEvent {
  storage::Id16 branch{};
};
struct ObliterateEvent {
  storage::Address address;
  storage::Id16 repository{};
};

// monostate: a kind this client does not know (or none was sent).
using NotificationKind = std::variant<std::monostate, ExtensionEvent, BranchPushedEvent, ResourcesLockedEvent,
                                      ResourcesUnlockedEvent, BranchDeletedEvent, BranchCreatedEvent, ObliterateEvent>;

struct NotificationEvent {
  std::string id;
  std::optional<std::int64_t> time_ms;  // since the Unix epoch; absent when not sent
  storage::Id16 repository{};
  NotificationKind kind;
};

// The events of one subscription, in the server's order. Dropping it cancels
// the call. One reader at a time.
class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  // The next event; a decode failure for a frame that is not an event (the
  // stream goes on: the reader decides whether to read further); a status
  // the stream failed with (then the end follows); nullopt at the end.
  virtual asio::awaitable<std::optional<std::expected<NotificationEvent, RemoteStatus>>> next() = 0;
  // Ends the call from any thread: a pending or later next() then answers
  // the end (a stream whose next() obeys asio's cancellation may do nothing).
  virtual void cancel() {}
};

class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  // Opens the stream for `repository`; done once the server answered with its
  // headers. Fails with the status the server (or the channel) ended the
  // call with before that.
  virtual asio::awaitable<std::expected<std::unique_ptr<NotificationStream>, RemoteStatus>> subscribe(
      storage::Id16 repository) = 0;
};

asio::awaitable<TransportResult<std::shared_ptr<NotificationClient>>> connect_notification_client(
    ServiceClientOptions options);

}  // namespace vossel::grpc
