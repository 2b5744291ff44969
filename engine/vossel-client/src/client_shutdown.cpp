#include "client_shutdown.hpp"

#include <mutex>

#include "vossel/base/shutdown_hooks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {

void install_client_shutdown_drain() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::set_in_flight_drain([]() -> asio::awaitable<void> {
      auto closing = close_all_stores();
      co_await std::move(closing);
      auto stopping = stop_all_subscriptions();
      co_await std::move(stopping);
    });
  });
}

}  // namespace vossel::client::detail
