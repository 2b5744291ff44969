#pragma once
// What the content store needs of the remote store: the transport of a
// storage session (fragment gets, verification, resolved puts) and the
// session's own requests (plain puts, server-side copies). The real
// transports implement these; tests use in-process fakes.
//
// Implementations are safe to call from many tasks at once.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/session/counting_permits.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::session {

using error_set::StorageError;
using error_set::TransportError;

template <class T>
using TransportResult = std::expected<T, TransportError>;
// A result of a step that resolves the session before it uses its transport:
// the resolution's kinds (NotConnected, PayloadNotFound, ...) and the
// transport's pass through it unchanged.
template <class T>
using SessionResult = std::expected<T, StorageError>;

// A fragment as the remote store hands it over: header and stored payload.
struct RemoteFragment {
  storage::Fragment header;
  std::vector<std::uint8_t> payload;
};

class StorageTransport {
 public:
  virtual ~StorageTransport() = default;

  // Gets one fragment. `session_value` is the value the session supplied with
  // this transport. SlowDown asks the caller to retry later.
  virtual asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t session_value,
                                                              storage::Address address) = 0;
  // A second get with the same contract; forwards to `get` unless overridden.
  virtual asio::awaitable<TransportResult<RemoteFragment>> get_second(std::uint32_t session_value,
                                                                     storage::Address address);
  // Asks the server to verify one fragment, healing it when `heal` is set.
  // Answers whether the server healed it.
  virtual asio::awaitable<TransportResult<bool>> verify(storage::Address address, bool heal) = 0;
  // Stores one fragment whose content the caller already resolved to
  // `resolved_hash`. SlowDown asks the caller to retry.
  virtual asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t session_value, storage::Address address,
                                                              storage::Fragment header,
                                                              std::span<const std::uint8_t> payload,
                                                              storage::Hash32 resolved_hash) = 0;
  // Asks the server about `addresses` (in this order, repetitions kept) and
  // gives its answer bytes as they came; the real transports give one byte
  // per address. `addresses` is only read while the call runs. A transport
  // that cannot ask fails with `NotSupported`.
  virtual asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t session_value, std::span<const storage::Address> addresses);
};

// A transport handle with the value that goes with its calls.
struct SessionTransport {
  std::shared_ptr<StorageTransport> transport;
  std::uint32_t session_value = 0;
};

// The upload of one fragment without a resolved hash.
struct PutRequest {
  storage::Address address;
  storage::Fragment header;
  std::span<const std::uint8_t> payload;  // valid until the request completes
  // The caller's shared buffer holding exactly `payload`, when it has one: a
  // transport that keeps the bytes past the call (a retry, a queued write)
  // holds this buffer instead of a copy. Null, or a buffer that is not
  // `payload`'s, and the transport copies.
  std::shared_ptr<const std::vector<std::uint8_t>> shared{};
};

// A server-side copy of a payload into another tail.
struct CopyRequest {
  storage::Hash32 hash{};
  storage::Partition source_partition{};
  storage::Id16 source_tail{};
  storage::Id16 target_tail{};
};

enum class ConnectionStatus : std::uint8_t { Connected, Connecting, Disconnected };

// The repository's storage session.
class StorageSession {
 public:
  virtual ~StorageSession() = default;
  // A transport to call; may connect or reconnect.
  virtual asio::awaitable<std::expected<SessionTransport, StorageError>> acquire_session_transport() = 0;
  // Runs a put through the session. SlowDown asks the caller to retry.
  virtual asio::awaitable<TransportResult<void>> poll_put(PutRequest request) = 0;
  // Runs a server-side copy through the session. Every failure but SlowDown
  // counts as a refusal.
  virtual asio::awaitable<TransportResult<void>> poll_copy(CopyRequest request) = 0;
  virtual ConnectionStatus current_connection_status() const = 0;

  // Whether the connection's authorisation can run out while it stays open
  // (the connection cache then looks at its state again before reuse).
  virtual bool can_lose_authorisation() const { return false; }
  // The failure the connection ended in, if it did.
  virtual std::optional<TransportError> current_failure() const { return std::nullopt; }
  // Marks every session the connection holds as closed.
  virtual void retire_sessions() {}

  // The payload compression this connection's server stated it prefers (1,
  // 2 or 4), 0 until it stated one. Each connection keeps its own server's
  // choice; uploads through the connection compress by it.
  std::uint32_t preferred_compression() const { return preferred_compression_.load(std::memory_order_acquire); }
  // Records a stated preference: 0, 3 and values above 4 are ignored, and
  // the first accepted statement stays ("Compressing payloads as the server
  // states it prefers: {name}", debug, target "vossel_revision::protocol").
  // True when this call set it.
  bool adopt_server_compression_preference(std::uint32_t mode);

  // The connection's cache-gets limiter: made on the first call, with
  // min(cap, 2^61 - 1) permits, or none when `cap` is 0; later calls give
  // the same one, whatever cap they pass, for the connection's lifetime.
  std::shared_ptr<CountingPermits> cache_gets_limiter(std::uint64_t cap) {
    std::call_once(cache_gets_once_, [&] {
      constexpr std::uint64_t kLargestPermitCount = (std::uint64_t{1} << 61) - 1;
      if (cap != 0) cache_gets_ = std::make_shared<CountingPermits>(cap < kLargestPermitCount ? cap : kLargestPermitCount);
    });
    return cache_gets_;
  }

 private:
  std::atomic<std::uint32_t> preferred_compression_{0};
  std::once_flag cache_gets_once_;
  std::shared_ptr<CountingPermits> cache_gets_;
};

// The compression mode the first server of the process stated it prefers
// (1, 2 or 4), 0 until one did. Kept for callers that have no connection at
// hand; uploads use their own connection's preferred_compression().
std::uint32_t server_preferred_compression();
// Records a server's stated preference process-wide; values other than 1, 2
// and 4 and every statement after the first accepted one are ignored. The
// accepted one is logged at debug ("Compressing payloads as the server states
// it prefers: {name}", target "vossel_revision::protocol").
void note_server_preferred_compression(std::uint32_t mode);

// "NoCompression", "Lz4", "Zstd" for 1, 2 and 4; "NotSpecified" otherwise.
const char* compression_mode_name(std::uint32_t mode);

}  // namespace vossel::session
