#pragma once
// The shared-store backend over this engine's stores: the local immutable
// store, its maintenance loops and the local mutable store.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "vossel/config/shared_store.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::store {
class ImmutableStorage;
}

namespace vossel::store_open {

// The payload of the engine event kSharedStoreCreatedEvent: the new store
// root's path text.
struct SharedStoreCreatedEvent {
  storage::EventText root;
};

using config::ConfigResult;
using config::ImmutableStoreHandle;
using config::StoreConfig;

// Used by one creating coroutine at a time: it keeps the immutable store it
// created for the mutable store's opening.
class LocalStoreBackend final : public config::SharedStoreBackend {
 public:
  // `maintenance_loops` false: start_maintenance starts nothing (for callers
  // that must not leave timers behind on their runtime).
  explicit LocalStoreBackend(bool maintenance_loops = true) : maintenance_loops_(maintenance_loops) {}

  // Opens (creating when missing) the immutable store in `root`/"immutable"
  // with the engine's tuning numbers and `settings.verify_write`. The handle
  // holds the store (an ImmutableStorage); the opening's claim is released
  // before returning, so the store is idle. Errors keep their trace.
  asio::awaitable<ConfigResult<ImmutableStoreHandle>> create_immutable_store(std::filesystem::path root,
                                                                              StoreConfig settings) override;
  // Starts the evictor and compactor loops the settings of the last
  // create_immutable_store ask for (none without limits); they hold only a
  // weak reference and end once the store is gone.
  void start_maintenance(const ImmutableStoreHandle& store) override;
  // Opens (creating when missing) the mutable store in `root`/"mutable", with
  // the immutable store created above, if any, as its lock's parent; the
  // opening's hold is released before returning.
  asio::awaitable<ConfigResult<void>> open_mutable_store(std::filesystem::path root, StoreConfig settings) override;
  // Emits kSharedStoreCreatedEvent with a SharedStoreCreatedEvent naming
  // `root` to the current engine call (none outside a call).
  void notify_shared_store_created(const std::filesystem::path& root) override;

 private:
  bool maintenance_loops_;
  std::filesystem::path immutable_root_;
  std::shared_ptr<store::ImmutableStorage> immutable_;
  StoreConfig immutable_settings_;
};

}  // namespace vossel::store_open
