/*
 * Opens the immutable and the mutable store under one root and ties them together.
 * create_immutable_store remembers the store, its root and its settings; start_maintenance and
 * open_mutable_store use them only when asked about that same store or root. The immutable store
 * therefore has to come first, or the mutable one is opened without a parent lock. Failures of
 * either opening are returned wrapped in a ConfigError.
 */
#include "vossel/store_open/local_store_backend.hpp"

#include <any>
#include <optional>
#include <utility>

#include "vossel/maintenance/store_maintenance.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/store/open_store.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_open {

using config::ConfigError;

asio::awaitable<ConfigResult<ImmutableStoreHandle>> LocalStoreBackend::create_immutable_store(
    std::filesystem::path root, StoreConfig settings) {
  store::StoreFlags flags;
  flags.verify_write = settings.verify_write.value_or(false) ? 1 : 0;
  // The limits are enforced by the maintenance loops, not by the opening.
  store::StoreLimits limits;
  // A copy, because `root` itself is moved into the field further down.
  std::optional<std::filesystem::path> store_root(root);
  auto created = co_await store::create_repository_immutable_store(std::move(store_root), limits,
                                                                   store::kDefaultTuning, flags);
  if (!created) co_return std::unexpected(ConfigError(std::move(created.error())));
  // Dropping the claim here lets other processes use the new store at once.
  created->claim.reset();
  // Set only after success, so a failed call leaves what an earlier one remembered.
  immutable_root_ = std::move(root);
  immutable_ = created->storage;
  immutable_settings_ = std::move(settings);
  co_return ImmutableStoreHandle{std::move(created->storage)};
}

void LocalStoreBackend::start_maintenance(const ImmutableStoreHandle& handle) {
  // The handle's store has no static type, so identity is checked by address; a handle from
  // elsewhere starts nothing.
  if (!maintenance_loops_ || !immutable_ || handle.store.get() != static_cast<void*>(immutable_.get())) return;
  const auto settings = maintenance::MaintenanceSettings::from_config(
      immutable_settings_.max_capacity, immutable_settings_.max_size, immutable_settings_.eviction_delay,
      immutable_settings_.compaction_delay);
  maintenance::spawn_store_maintenance_task(immutable_, settings);
}

asio::awaitable<ConfigResult<void>> LocalStoreBackend::open_mutable_store(std::filesystem::path root, StoreConfig) {
  mutable_store::MutableStoreOptions options;
  // Must come before `root` is moved away. Paths compare by their elements, not on disk: "a/b" and
  // "a/./b" differ, and the store would then open without a parent.
  if (immutable_ && immutable_root_ == root) options.immutable = immutable_;
  options.root = std::move(root);
  options.retain = mutable_store::store_retain_setting();
  auto opened = co_await mutable_store::open_local_mutable_store(std::move(options));
  if (!opened) co_return std::unexpected(ConfigError(std::move(opened.error())));
  co_return ConfigResult<void>();
}

void LocalStoreBackend::notify_shared_store_created(const std::filesystem::path& root) {
  SharedStoreCreatedEvent payload{storage::EventText::copy(root.native())};
  storage::emit_engine_event(storage::EngineEvent{config::kSharedStoreCreatedEvent, std::any(std::move(payload))});
}

}  // namespace vossel::store_open
