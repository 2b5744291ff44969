#pragma once
// A base for in-process fakes of a repository's remote as the state reads
// meet it: one object is the storage session, the transport the session
// hands out and the remote's fragment-metadata query. It takes no writes
// (puts and copies fail NotSupported, verification heals nothing) and stays
// connected; a fake answers `get` and `get_metadata`. Create it with
// std::make_shared: the session hands itself out as its transport.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/session/storage_transport.hpp"
#include "vossel/state/fragment_expansion.hpp"

namespace vossel::state::testing {

class ReadOnlyRemote : public session::StorageTransport,
                       public session::StorageSession,
                       public RemoteFragmentMetadata,
                       public std::enable_shared_from_this<ReadOnlyRemote> {
 public:
  asio::awaitable<session::TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
  asio::awaitable<session::TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                              std::span<const std::uint8_t>, storage::Hash32) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<std::expected<session::SessionTransport, error_set::StorageError>> acquire_session_transport()
      override {
    co_return session::SessionTransport{shared_from_this(), 0};
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"copy"}));
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }
};

}  // namespace vossel::state::testing
