#pragma once
// The revision side's other ways to immutable data, beside the record reads
// of store_access.hpp: fixed-size records, content into a file, single
// fragments (decoded and as stored) and stores of fragments to the remote.
// Each failure carries one fixed context text, whichever store operation
// failed underneath. None takes a lock of its own.

#include <asio/awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "vossel/session/storage_transport.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::state {

inline constexpr const char* kPermitFailed = "permit failed";
inline constexpr const char* kLoadingFragment = "loading fragment";
inline constexpr const char* kLoadingRawFragment = "loading raw fragment from store";
inline constexpr const char* kStoringFragmentToRemote = "storing fragment to remote";
inline constexpr const char* kRemoteStoreFailed = "Failed to store fragments, remote error";
inline constexpr const char* kRemoteStoreCancelled = "the caller stopped waiting for the operation";

// A plain record of exactly sizeof(T) stored bytes. The all-zero hash is the
// zero-filled record, read without touching the store (also when the store
// is unreachable); any other stored size fails with the exact read's size
// error and "reading immutable data".
template <class T>
  requires std::is_trivially_copyable_v<T>
asio::awaitable<StateResult<T>> read_immutable_record(const StoreAccess& access, const Hash32& address) {
  T record;
  std::memset(static_cast<void*>(&record), 0, sizeof(T));
  if (is_zero_hash(address)) co_return record;
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&record), sizeof(T));
  auto read = co_await read_immutable_into_buffer(access, address, bytes);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return record;
}

// Writes the content at `address` to `destination` (through a temporary file
// in the same folder, renamed over it). Takes one of the process's file-limit
// permits first and holds it until the write has ended: no permit gives
// "permit failed" before anything is fetched. Failures carry "reading
// immutable data".
asio::awaitable<StateResult<void>> read_immutable_into_file(const StoreAccess& access, const Hash32& address,
                                                            std::filesystem::path destination);

// The fragment stored under the address (a leaf decoded); "loading fragment".
asio::awaitable<StateResult<store::StoredFragment>> load_state_fragment(const StoreAccess& access,
                                                                        const storage::Address& address);

// One fragment's stored bytes, unchanged (still compressed), as a push sends
// them, from `store` with the store's bounded SlowDown retry; "loading raw
// fragment from store".
asio::awaitable<StateResult<std::shared_ptr<const store::StoredFragment>>> load_raw_fragment(
    std::shared_ptr<store::ImmutableStorage> store, const storage::Partition& partition,
    const storage::Address& address);

// Runs a fresh store request on the session each time it is called.
using RemoteStoreAttempt = std::function<asio::awaitable<session::TransportResult<void>>(session::StorageSession&)>;

// Retry policy of the remote store: 50 ms doubling to 1,000 ms, jitter 0.5,
// at most 60 waits.
struct RemoteStoreRetry {
  std::uint64_t first_delay_ms = 50;
  std::uint64_t max_delay_ms = 1000;
  std::uint64_t max_attempts = 60;
  float jitter = 0.5f;
};

// Stores fragments on the remote with `attempt`, repeating it after a wait
// while the session answers SlowDown; once the policy gives up: "Failed to
// store fragments, remote error" (no source). Disconnected, Maintenance,
// NotAuthenticated (16) and NotAuthorized (17) are passed through at once
// with their own kind and text and "storing fragment to remote"; any other
// failure is "Failed to store fragments, remote error" carrying the transport
// error as its source. A wait cancelled through the caller's cancellation
// slot ends the loop with "storing fragment to remote: the caller stopped
// waiting for the operation" and no further attempt. `attempt` and `session`
// are released on every exit.
asio::awaitable<StateResult<void>> store_fragments_to_remote(std::shared_ptr<session::StorageSession> session,
                                                             RemoteStoreAttempt attempt,
                                                             RemoteStoreRetry retry = {});

}  // namespace vossel::state
