#pragma once
// `StorageTransport`: the one interface of a remote content store. A caller
// opens a storage session (repository identifier, correlation id), runs
// content calls with the session's id and closes it. Fifteen operations, in
// this fixed order; every failure is a `TransportError`.
//
// Thread-safe: any number of operations may run at once on one object and one
// session, from any thread. Arguments passed by reference (addresses, keys,
// values, the query sequence) must stay alive and unchanged until the
// operation's awaitable has completed; payloads are shared buffers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::transport {

using error_set::TransportError;
template <class T>
using TransportResult = std::expected<T, TransportError>;

using SessionId = std::uint32_t;
using RepositoryId = storage::Id16;
using MutableKey = storage::Hash32;
using MutableValue = storage::Hash32;
using ResolvedValue = storage::Hash32;
// An immutable shared byte buffer, handed on without copying.
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FragmentWithPayload {
  storage::Fragment header;
  Payload payload;  // exactly `header.size_payload` bytes
};

struct ResolvedFragment {
  ResolvedValue resolved{};
  storage::Fragment header;
  Payload payload;
};

// The server's verdict on one stored fragment.
struct VerifyOutcome {
  bool corrupted = false;
  std::uint8_t healed = 0;  // 0 not healed, 1 healed, 2 neither (the server sent another value)
};

class StorageTransport {
 public:
  virtual ~StorageTransport() = default;

  // 0: a new session id for `repository`; `correlation_id` travels with every
  // call of the session (may be empty). The gRPC client never fails here; a
  // transport that starts its sessions on the server (QUIC, the storage
  // socket) fails when the server refuses or cannot be reached.
  virtual asio::awaitable<TransportResult<SessionId>> open_session(const RepositoryId& repository,
                                                                   const std::string& correlation_id) = 0;
  // 1: ends the session and releases what the transport keeps for it; an id
  // that is not open is no error.
  virtual asio::awaitable<TransportResult<void>> close_session(SessionId session) = 0;
  // 2: the stored header and payload of `address`.
  virtual asio::awaitable<TransportResult<FragmentWithPayload>> get(SessionId session,
                                                                   const storage::Address& address) = 0;
  // 3: a second entry to `get` with the same result; by default runs `get`.
  virtual asio::awaitable<TransportResult<FragmentWithPayload>> get_alternate(SessionId session,
                                                                             const storage::Address& address) {
    co_return co_await get(session, address);
  }
  // 4: only the header of `address`.
  virtual asio::awaitable<TransportResult<storage::Fragment>> get_metadata(SessionId session,
                                                                          const storage::Address& address) = 0;
  // 5: stores header and payload under `address`.
  virtual asio::awaitable<TransportResult<void>> put(SessionId session, const storage::Address& address,
                                                     storage::Fragment header, Payload payload) = 0;
  // 6: one result code per address, in the server's order (one byte each).
  virtual asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      SessionId session, std::span<const storage::Address> addresses) = 0;
  // 7: has the server check (and with `heal`, repair) one stored fragment.
  virtual asio::awaitable<TransportResult<VerifyOutcome>> verify(SessionId session, const storage::Address& address,
                                                                 bool heal) = 0;
  // 8: files a copy of another repository's payload under this session's
  // repository with `target_context`.
  virtual asio::awaitable<TransportResult<void>> copy(SessionId session, const RepositoryId& source_repository,
                                                      const storage::Address& source, const storage::Id16& target_context) = 0;
  // 9: the key's current value, or none.
  virtual asio::awaitable<TransportResult<std::optional<MutableValue>>> mutable_load(SessionId session,
                                                                                    const MutableKey& key,
                                                                                    std::uint32_t kind) = 0;
  // 10: what `put_resolved` stored for the address.
  virtual asio::awaitable<TransportResult<ResolvedFragment>> get_resolved(SessionId session, const storage::Hash32& hash,
                                                                          const storage::Id16& context,
                                                                          std::uint32_t kind) = 0;
  // 11: stores payload and header under `address` with `resolved`.
  virtual asio::awaitable<TransportResult<void>> put_resolved(SessionId session, const ResolvedValue& resolved,
                                                              const storage::Address& address,
                                                              storage::Fragment header, Payload payload) = 0;
  // 12: sets the key to `value`.
  virtual asio::awaitable<TransportResult<void>> mutable_store(SessionId session, const MutableKey& key,
                                                               const MutableValue& value, std::uint32_t kind) = 0;
  // 13: replaces the key's value by `new_value` if it equals `expected`;
  // gives the value the store reports as current, or none.
  virtual asio::awaitable<TransportResult<std::optional<MutableValue>>> mutable_cas(SessionId session,
                                                                                   const MutableKey& key,
                                                                                   const MutableValue& expected,
                                                                                   const MutableValue& new_value,
                                                                                   std::uint32_t kind) = 0;
  // 14: ends the object's use of its connection; by default does nothing.
  virtual asio::awaitable<void> terminate() { co_return; }
};

}  // namespace vossel::transport
