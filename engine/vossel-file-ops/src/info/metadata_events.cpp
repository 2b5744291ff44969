/*
 * Reads the metadata blob stored under a hash and hands it to the entry collector, turning a
 * failed read into a FileInfoError.
 */
#include "vossel/file_ops/metadata_events.hpp"

#include "vossel/state/metadata_addresses.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

asio::awaitable<std::expected<void, error_set::FileInfoError>> send_metadata_entries(const state::StoreAccess& access,
                                                                                     const state::Hash32& hash) {
  // A zero hash means there is no metadata: success, with nothing collected and no read of the
  // store.
  if (state::is_zero_hash(hash)) co_return std::expected<void, error_set::FileInfoError>{};
  auto reading = state::read_metadata_blob(access, hash);
  auto blob = co_await std::move(reading);
  if (!blob) co_return std::unexpected(error_set::FileInfoError(std::move(blob).error()));
  store_handles::collect_metadata_entries(*blob);
  co_return std::expected<void, error_set::FileInfoError>{};
}

}  // namespace vossel::file_ops
