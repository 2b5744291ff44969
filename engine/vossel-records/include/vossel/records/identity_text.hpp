#pragma once
// Reading the acting identity of an engine call: the commit identity that the
// call's execution context keeps under its asynchronous mutex.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vossel/storage/async_mutex.hpp"

namespace vossel::records {
namespace stand_in {

// The identity part of an execution context; the shared execution-context
// record has no field for it yet. Lock: `identity_lock` guards `identity`.
struct CallIdentityContext {
  storage::AsyncMutex identity_lock;
  std::string identity;  // empty when the call has none
};

}  // namespace stand_in

// A new copy of the context's identity text (possibly empty; empty for a null
// context). Waits for the context's mutex without blocking the thread and
// holds it only for the copy. nullopt when a cancellation signal ended the wait.
asio::awaitable<std::optional<std::string>> clone_locked_interface_string(
    std::shared_ptr<stand_in::CallIdentityContext> context);

}  // namespace vossel::records
