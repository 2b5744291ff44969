/*
 * Registers the "vossel-unix" remote protocol, whose connects hand the request's address and
 * credential callbacks to the storage socket client.
 */
#include "vossel/service_link/uds_protocol.hpp"

#include <memory>
#include <mutex>

#include "vossel/remote/remote_protocol.hpp"
#include "vossel/service_link/uds_storage_client.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::service_link {
namespace {

class UdsStorageProtocol final : public remote::RemoteProtocol {
 public:
  asio::awaitable<transport::TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      remote::StorageConnectRequest request) const override {
    UdsCredentials credentials;
    // An absent callback leaves the default in `credentials`.
    if (request.access_token) credentials.token = std::move(request.access_token);
    if (request.exchange_refused) credentials.exchange_refused = std::move(request.exchange_refused);
    auto connecting = new_uds_storage_client(std::move(request.address), std::move(credentials));
    co_return co_await std::move(connecting);
  }

  // Looks only at whether the environment names a socket; no connection is tried.
  transport::TransportResult<void> check_available() const override {
    auto path = uds_socket_path_from_env();
    if (!path) return std::unexpected(std::move(path.error()));
    return {};
  }
};

}  // namespace

void register_vossel_unix_protocol() {
  // Repeated or concurrent calls register the protocol once.
  static std::once_flag once;
  std::call_once(once, [] { remote::register_remote_protocol("vossel-unix", std::make_shared<const UdsStorageProtocol>()); });
}

}  // namespace vossel::service_link
