#include "vossel/records/background_connection.hpp"

#include <algorithm>
#include <utility>

namespace vossel::records {

asio::awaitable<StoreConnectResult> run_background_storage_connection(BackgroundStorageConnectionRequest request,
                                                                      std::shared_ptr<StoreProtocol> protocol) {
  StoreConnectResult connected = co_await protocol->connect_store_protocol(
      std::nullopt, request.remote_address, request.identity, request.repository_id);
  if (!connected) co_return connected;
  const bool has_repository =
      std::any_of(request.repository_id.begin(), request.repository_id.end(), [](std::uint8_t b) { return b != 0; });
  if (has_repository) {
    // A first session warms the connection up; whether it succeeds is the
    // business of the calls that use the connection later.
    StoreSessionResult session =
        co_await protocol->poll_acquire_connection_session(*connected, request.repository_path, request.repository_id);
    (void)session;
  }
  co_return connected;
}

}  // namespace vossel::records
