#pragma once
// What the engine's shutdown does for this library (private): storage
// handles left open get their final close, then live notification
// subscriptions are stopped (their loops end and release the callbacks).

#include <asio/awaitable.hpp>

namespace vossel::client::detail {

// Installs the drain once per process (idempotent, thread-safe).
void install_client_shutdown_drain();

// Closes every registered storage handle (storage_ops.cpp).
asio::awaitable<void> close_all_stores();

// Stops every subscription of the registry (notification_ops.cpp).
asio::awaitable<void> stop_all_subscriptions();

}  // namespace vossel::client::detail
