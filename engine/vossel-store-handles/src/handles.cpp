#include "vossel/store_handles/handles.hpp"

#include <utility>

#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store_handles/write_discarding.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_handles {

asio::awaitable<std::expected<ClaimedRepositoryStores, storage::StoreError>> open_claimed_repository_stores(
    std::filesystem::path store_root, store::StoreLimits limits) {
  auto immutable = co_await store::create_repository_immutable_store(store_root, limits, store::kDefaultTuning,
                                                                     store::StoreFlags{});
  if (!immutable) co_return std::unexpected(std::move(immutable.error()));
  ClaimedRepositoryStores out;
  if (immutable->claim) out.opening_claims.push_back(std::move(*immutable->claim));

  mutable_store::MutableStoreOptions options;
  options.root = std::move(store_root);
  options.immutable = immutable->storage;
  options.retain = mutable_store::store_retain_setting();
  auto opened = co_await mutable_store::open_local_mutable_store(std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (opened->hold) out.opening_claims.push_back(std::move(*opened->hold));
  out.stores = RepositoryStores{std::move(immutable->storage), std::move(opened->store)};
  co_return out;
}

asio::awaitable<std::expected<RepositoryStores, storage::StoreError>> open_repository_stores(
    std::filesystem::path store_root) {
  auto opened = co_await open_claimed_repository_stores(std::move(store_root));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Mutable first: its lock file holds a claim of the immutable store's.
  while (!opened->opening_claims.empty()) opened->opening_claims.pop_back();
  co_return std::move(opened->stores);
}

std::optional<Hash32> CurrentStateSlot::get() const {
  std::lock_guard guard(lock_);
  return state_;
}

void CurrentStateSlot::set(const Hash32& state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

std::shared_ptr<RepositoryRecord> build_repository_record(std::optional<std::filesystem::path> instance_path,
                                                          RepositoryStores stores,
                                                          std::shared_ptr<const working_copy::FilesystemProvider> provider,
                                                          RepositorySettings settings) {
  auto record = std::make_shared<RepositoryRecord>();
  record->instance_path = instance_path.value_or(std::filesystem::path());
  record->settings = settings;
  if (context_skips_store_writes()) stores.mutable_store = write_discarding_store(std::move(stores.mutable_store));
  record->stores = std::move(stores);
  record->provider = provider ? std::move(provider) : std::make_shared<working_copy::OsFilesystemProvider>(record->instance_path.string());
  return record;
}

}  // namespace vossel::store_handles
