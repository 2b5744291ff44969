/*
 * Moves immutable fragments between the store, memory and files, and turns the lower layers'
 * errors into state errors with a context text. Reading into a file loads the root fragment first
 * and hands it to the file reader together with the read context. Storing to the remote repeats a
 * caller-supplied attempt while the answer is a slow-down, and otherwise ends with success, a
 * typed error or a wrapped one.
 */
#include "vossel/state/immutable_fragments.hpp"

#include <asio/this_coro.hpp>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/error_set/context_conversions.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/write/permit_pool.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

// A message that names the error underneath as its source.
class RemoteStoreFailure final : public error_set::DynError {
 public:
  explicit RemoteStoreFailure(error_set::SharedDynError cause) : cause_(std::move(cause)) {}
  // The text is fixed; the details of the failure are reached through source().
  std::string display() const override { return kRemoteStoreFailed; }
  error_set::DebugValue debug_value() const override { return error_set::DebugValue::quoted(kRemoteStoreFailed); }
  const error_set::DynError* source() const override { return cause_.get(); }

 private:
  error_set::SharedDynError cause_;
};

// These kinds keep their own type on the way up, so callers can still test for them. Other kinds
// except SlowDown end up inside a RemoteStoreFailure.
bool passes_through_unchanged(const error_set::TransportError& error) {
  return error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>() ||
         error.is<error_set::Disconnected>() || error.is<error_set::Maintenance>();
}

}  // namespace

asio::awaitable<StateResult<void>> read_immutable_into_file(const StoreAccess& access, const Hash32& address,
                                                            std::filesystem::path destination) {
  // The permit stays in scope until the coroutine ends, so it spans both the fragment load and the
  // file write.
  auto permit = co_await write::detail::file_limit().acquire();
  if (!permit.held()) co_return std::unexpected(internal_error(write::kFileLimitPermitFailed).context(kPermitFailed));
  read::ReadContext context = access.read_context();
  // The load has to come before the request is filled, because the context is moved into the
  // request further down.
  auto root = co_await read::load_fragment(context, storage::Address{address, {}});
  if (!root) co_return std::unexpected(StateErrorSet(std::move(root).error()).context(kReadingImmutableData));
  defrag::FileReadRequest request;
  request.address = storage::Address{address, {}};
  request.header = root->header;
  // The payload is moved into shared ownership, so the request carries the root's bytes without a
  // second load or copy.
  request.payload = std::make_shared<const io::Bytes>(std::move(root->payload));
  request.context = std::move(context);
  request.destination = std::move(destination);
  auto written = co_await defrag::read_content_to_file(std::move(request));
  if (!written) co_return std::unexpected(StateErrorSet(std::move(written).error()).context(kReadingImmutableData));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<store::StoredFragment>> load_state_fragment(const StoreAccess& access,
                                                                        const storage::Address& address) {
  // The temporary context lives until the whole co_await expression is done, so it outlasts the
  // suspended load.
  auto loaded = co_await read::load_fragment(access.read_context(), address);
  if (!loaded) co_return std::unexpected(StateErrorSet(std::move(loaded).error()).context(kLoadingFragment));
  co_return std::move(*loaded);
}

asio::awaitable<StateResult<std::shared_ptr<const store::StoredFragment>>> load_raw_fragment(
    std::shared_ptr<store::ImmutableStorage> store, const storage::Partition& partition,
    const storage::Address& address) {
  auto loaded = co_await read::store_get_with_retry(std::move(store), partition, address);
  if (!loaded) co_return std::unexpected(StateErrorSet(std::move(loaded).error()).context(kLoadingRawFragment));
  co_return std::make_shared<const store::StoredFragment>(std::move(*loaded));
}

// The session is taken by value as a shared pointer, which keeps it alive across the attempts and
// waits that use it by reference.
asio::awaitable<StateResult<void>> store_fragments_to_remote(std::shared_ptr<session::StorageSession> session,
                                                             RemoteStoreAttempt attempt, RemoteStoreRetry retry) {
  // Built once outside the loop, so the retry count and the growing delay carry over from one
  // slow-down to the next.
  base::RetryState policy{retry.first_delay_ms, retry.max_delay_ms, 0, retry.max_attempts, retry.jitter};
  for (;;) {
    auto outcome = co_await attempt(*session);
    if (outcome) co_return StateResult<void>{};
    error_set::TransportError error = std::move(outcome).error();
    if (error.is<error_set::SlowDown>()) {
      const bool waited = co_await base::wait_retry_backoff(policy);
      // The policy allowed no further wait. The result carries the general failure text, not the
      // last slow-down error.
      if (!waited) co_return std::unexpected(internal_error(kRemoteStoreFailed));
      // A cancelled wait reads as a finished one; the caller that cancelled
      // it must not get another store, nor a throw from the next co_await.
      if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(internal_error(kRemoteStoreCancelled).context(kStoringFragmentToRemote));
      continue;
    }
    if (passes_through_unchanged(error)) {
      co_return std::unexpected(StateErrorSet(std::move(error)).context(kStoringFragmentToRemote));
    }
    // The concrete error type is erased so that it can serve as the source of the general failure.
    auto erased = error_set::erase_error(std::move(error));
    co_return std::unexpected(StateErrorSet::internal(std::make_shared<RemoteStoreFailure>(std::move(erased.error))));
  }
}

}  // namespace vossel::state
