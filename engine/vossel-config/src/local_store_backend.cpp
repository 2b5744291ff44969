#include "vossel/config/local_store_backend.hpp"

#include <optional>
#include <utility>

#include "vossel/store/open_store.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

asio::awaitable<ConfigResult<ImmutableStoreHandle>> LocalImmutableOnlyStoreBackend::create_immutable_store(
    std::filesystem::path root, StoreConfig settings) {
  store::StoreFlags flags;
  flags.verify_write = settings.verify_write.value_or(false) ? 1 : 0;
  // No maintenance task reads the limits yet, so none is set.
  store::StoreLimits limits;
  std::optional<std::filesystem::path> store_root(std::move(root));
  auto created = co_await store::create_repository_immutable_store(std::move(store_root), limits,
                                                                   store::kDefaultTuning, flags);
  if (!created) co_return std::unexpected(ConfigError(std::move(created.error())));
  // Dropping the claim here lets other processes use the new store at once.
  created->claim.reset();
  co_return ImmutableStoreHandle{std::move(created->storage)};
}

void LocalImmutableOnlyStoreBackend::start_maintenance(const ImmutableStoreHandle&) {}

asio::awaitable<ConfigResult<void>> LocalImmutableOnlyStoreBackend::open_mutable_store(std::filesystem::path,
                                                                                       StoreConfig) {
  co_return std::unexpected(ConfigError::make(error_set::NotSupported{"mutable store"}));
}

void LocalImmutableOnlyStoreBackend::notify_shared_store_created(const std::filesystem::path&) {}

}  // namespace vossel::config
