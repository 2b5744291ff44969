#pragma once
// The shared-store backend over this engine's stores. Only the immutable store
// exists in the engine so far: its creation opens the real local immutable
// store, while the mutable store and the maintenance task are placeholders
// (named below) until those stores exist.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "vossel/config/shared_store.hpp"

namespace vossel::config {

// Stateless; safe to share between coroutines.
class LocalImmutableOnlyStoreBackend final : public SharedStoreBackend {
 public:
  // Opens (creating when missing) the immutable store in `root`/"immutable"
  // with the engine's tuning numbers and `settings.verify_write`. The handle
  // holds the store (an ImmutableStorage); the opening's claim is released
  // before returning, so the store is idle. Errors keep their trace.
  asio::awaitable<ConfigResult<ImmutableStoreHandle>> create_immutable_store(std::filesystem::path root,
                                                                              StoreConfig settings) override;
  // Does nothing: the engine has no store maintenance task yet.
  void start_maintenance(const ImmutableStoreHandle& store) override;
  // Always fails with NotSupported ("mutable store"): not built yet, so a
  // shared store's creation stops before its root is made ready.
  asio::awaitable<ConfigResult<void>> open_mutable_store(std::filesystem::path root, StoreConfig settings) override;
  // Does nothing: the engine has no event channel to report it on yet.
  void notify_shared_store_created(const std::filesystem::path& root) override;
};

}  // namespace vossel::config
