/*
 * Forwards the content store's session calls to a remote transport and converts payloads and
 * results between the two sides. A session starts in `open_transport_session`, which wraps the id
 * only after the transport has opened it, and ends in the destructor. Some calls use the stored
 * id, while others take the session value that callers get from `acquire_session_transport`. The
 * object must be owned by a `shared_ptr`, since acquiring hands out a share of it.
 */
#include "vossel/transport_session/transport_session.hpp"

#include "vossel/base/runtime.hpp"

namespace vossel::transport_session {

namespace {

// Gives the transport a buffer of its own, so the caller's bytes need to stay valid only until the
// copy is taken, not until the remote call ends.
transport::Payload payload_copy(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Turns a fetched fragment into the session's form. The payload is copied out of the shared
// read-only buffer; a null buffer leaves it empty.
session::TransportResult<session::RemoteFragment> remote_fragment(
    transport::TransportResult<transport::FragmentWithPayload> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  session::RemoteFragment out;
  out.header = got->header;
  if (got->payload) out.payload = *got->payload;
  return out;
}

}  // namespace

TransportSession::TransportSession(std::shared_ptr<transport::StorageTransport> transport, transport::SessionId id)
    : transport_(std::move(transport)), id_(id) {}

TransportSession::~TransportSession() {
  // The close is asynchronous; it runs on its own with the transport kept
  // alive for it.
  auto closing = [](std::shared_ptr<transport::StorageTransport> transport,
                    transport::SessionId id) -> asio::awaitable<void> {
    // No caller is left to receive the outcome, so a failed close is dropped.
    auto closed = co_await transport->close_session(id);
    (void)closed;
  };
  // Transport and id go in as arguments, not captures: arguments live in the coroutine's frame,
  // while the lambda and this object are gone once the destructor returns.
  base::net_runtime_handle().spawn(closing(transport_, id_));
}

asio::awaitable<std::expected<session::SessionTransport, session::StorageError>>
TransportSession::acquire_session_transport() {
  // The result shares ownership of this object, so the session stays open while a caller still
  // holds it. `shared_from_this` throws if no `shared_ptr` owns the object.
  co_return session::SessionTransport{shared_from_this(), id_};
}

asio::awaitable<session::TransportResult<void>> TransportSession::poll_put(session::PutRequest request) {
  // The shared buffer is used only if it is exactly the payload, with the same start and the same
  // size. A payload of the first 3000 bytes of a 4000-byte buffer has the same start, but handing
  // over the buffer would send all 4000.
  const bool shared = request.shared && request.shared->data() == request.payload.data() &&
                      request.shared->size() == request.payload.size();
  transport::Payload payload = shared ? std::move(request.shared) : payload_copy(request.payload);
  co_return co_await transport_->put(id_, request.address, request.header, std::move(payload));
}

asio::awaitable<session::TransportResult<void>> TransportSession::poll_copy(session::CopyRequest request) {
  // Source and copy have the same hash and differ in tail and repository. The transport takes the
  // address by reference, and this local lives in the coroutine's frame until the copy completes.
  const storage::Address source{request.hash, request.source_tail};
  co_return co_await transport_->copy(id_, request.source_partition, source, request.target_tail);
}

session::ConnectionStatus TransportSession::current_connection_status() const {
  // A constant: the connection is not probed, so a lost one shows only in the errors of the calls.
  return session::ConnectionStatus::Connected;
}

asio::awaitable<session::TransportResult<session::RemoteFragment>> TransportSession::get(std::uint32_t session_value,
                                                                                         storage::Address address) {
  auto got = co_await transport_->get(session_value, address);
  co_return remote_fragment(std::move(got));
}

asio::awaitable<session::TransportResult<session::RemoteFragment>> TransportSession::get_second(
    std::uint32_t session_value, storage::Address address) {
  auto got = co_await transport_->get_alternate(session_value, address);
  co_return remote_fragment(std::move(got));
}

asio::awaitable<session::TransportResult<bool>> TransportSession::verify(storage::Address address, bool heal) {
  auto outcome = co_await transport_->verify(id_, address, heal);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The outcomes 0 and 2 both become false and `corrupted` is not passed on, so false does not
  // mean that the fragment is intact.
  co_return outcome->healed == 1;
}

asio::awaitable<session::TransportResult<void>> TransportSession::put_resolved(std::uint32_t session_value,
                                                                               storage::Address address,
                                                                               storage::Fragment header,
                                                                               std::span<const std::uint8_t> payload,
                                                                               storage::Hash32 resolved_hash) {
  // The transport takes the resolved hash before the address, the reverse of this method's order.
  // The request has no shared buffer, so the payload is copied each time.
  co_return co_await transport_->put_resolved(session_value, resolved_hash, address, header, payload_copy(payload));
}

asio::awaitable<session::TransportResult<std::vector<std::uint8_t>>> TransportSession::query(
    std::uint32_t session_value, std::span<const storage::Address> addresses) {
  co_return co_await transport_->query(session_value, addresses);
}

asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> TransportSession::get_metadata(
    storage::Address address) {
  auto header = co_await transport_->get_metadata(id_, address);
  // The transports report an address the server lacks as `NotFound`; the
  // expansion keeps such an address and must tell it from a failed query.
  if (!header && header.error().is<error_set::NotFound>())
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return storage::encode_fragment_header(*header);
}

asio::awaitable<transport::TransportResult<std::shared_ptr<TransportSession>>> open_transport_session(
    std::shared_ptr<transport::StorageTransport> transport, transport::RepositoryId repository,
    std::string correlation_id) {
  // The transport takes both arguments by reference; they are by-value parameters here, so they
  // live until the open completes.
  auto id = co_await transport->open_session(repository, correlation_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::make_shared<TransportSession>(std::move(transport), *id);
}

}  // namespace vossel::transport_session
