/*
 * Hands out permits backed by a lock and yields nullopt once closed.
 */
#include "vossel/store/upkeep_permits.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

asio::awaitable<std::optional<PermitSemaphore::Permit>> PermitSemaphore::acquire() {
  if (closed()) co_return std::nullopt;
  auto permit = co_await mutex_.lock();
  // Closing may happen during the wait, so the flag is tested again; nullopt here gives back a
  // permit already won.
  if (!permit || closed()) co_return std::nullopt;
  co_return permit;
}

std::optional<PermitSemaphore::Permit> PermitSemaphore::try_acquire() {
  if (closed()) return std::nullopt;
  auto permit = mutex_.try_lock();
  if (!permit || closed()) return std::nullopt;
  return permit;
}

}  // namespace vossel::store
