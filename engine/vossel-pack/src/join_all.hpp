#pragma once
// Runs coroutines side by side on the caller's executor and waits for all.

#include <asio/awaitable.hpp>
#include <vector>

namespace vossel::pack::detail {

// Starts every task at once and returns when all have ended. A task's
// exception is dropped: tasks report through state they share with the caller.
asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks);

}  // namespace vossel::pack::detail
