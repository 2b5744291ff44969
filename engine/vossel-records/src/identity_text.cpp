/*
 * Hands out the guarded identity as a private copy, so callers never hold the mutex.
 */
#include "vossel/records/identity_text.hpp"

#include <utility>

namespace vossel::records {

asio::awaitable<std::optional<std::string>> clone_locked_interface_string(
    std::shared_ptr<stand_in::CallIdentityContext> context) {
  if (!context) co_return std::string();
  std::optional<storage::AsyncMutex::Guard> guard = co_await context->identity_lock.lock();
  if (!guard) co_return std::nullopt;
  std::string copy = context->identity;
  // Frees the mutex before the awaiting caller resumes.
  guard.reset();
  co_return copy;
}

}  // namespace vossel::records
