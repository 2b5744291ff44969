#pragma once
// The content store's storage session (`session::StorageSession` and its
// `session::StorageTransport`) on one session of a remote transport
// (`transport::StorageTransport`, opened for a repository). Gets, resolved
// puts, queries and verification go to the transport with the session's id;
// plain puts and server-side copies too, and the remote's fragment metadata
// that the state tree's fragment expansion asks for. Failures are the
// transport's `TransportError`s, passed on unchanged.
//
// The transport session is closed when the last holder lets go of the
// adapter (on the engine's network runtime, without waiting for it).
// Thread-safe: the transport's operations are.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vossel/session/storage_transport.hpp"
#include "vossel/state/fragment_expansion.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::transport_session {

class TransportSession final : public session::StorageSession,
                               public session::StorageTransport,
                               public state::RemoteFragmentMetadata,
                               public std::enable_shared_from_this<TransportSession> {
 public:
  TransportSession(std::shared_ptr<transport::StorageTransport> transport, transport::SessionId id);
  ~TransportSession() override;

  // session::StorageSession
  asio::awaitable<std::expected<session::SessionTransport, session::StorageError>> acquire_session_transport() override;
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest request) override;
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest request) override;
  session::ConnectionStatus current_connection_status() const override;

  // session::StorageTransport; `session_value` is this session's id.
  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t session_value,
                                                                         storage::Address address) override;
  asio::awaitable<session::TransportResult<session::RemoteFragment>> get_second(std::uint32_t session_value,
                                                                                storage::Address address) override;
  // True when the server reports the fragment healed.
  asio::awaitable<session::TransportResult<bool>> verify(storage::Address address, bool heal) override;
  asio::awaitable<session::TransportResult<void>> put_resolved(std::uint32_t session_value, storage::Address address,
                                                               storage::Fragment header,
                                                               std::span<const std::uint8_t> payload,
                                                               storage::Hash32 resolved_hash) override;
  asio::awaitable<session::TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t session_value, std::span<const storage::Address> addresses) override;

  // state::RemoteFragmentMetadata: the transport's get-metadata on this
  // session, as the 16-byte header form; an address the server lacks is
  // `AddressNotFound`.
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(
      storage::Address address) override;

  transport::SessionId id() const { return id_; }

 private:
  std::shared_ptr<transport::StorageTransport> transport_;
  transport::SessionId id_;
};

// Opens a session of `transport` for `repository` and wraps it; the
// transport's failure to open is passed on.
asio::awaitable<transport::TransportResult<std::shared_ptr<TransportSession>>> open_transport_session(
    std::shared_ptr<transport::StorageTransport> transport, transport::RepositoryId repository,
    std::string correlation_id);

}  // namespace vossel::transport_session
