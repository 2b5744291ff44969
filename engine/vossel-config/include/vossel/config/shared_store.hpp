#pragma once
// Shared stores: one content store (an immutable and a mutable store) that
// the working copies of one remote share. It lives in a store root inside its
// shared-store folder P: P/"shared_store" (P/"global_store" in the older
// layout). The root describes itself in "shared_store.toml" ("global.toml" in
// the older layout, renamed on its first load).
//
// A root is ready only once it holds its configuration file: creation writes
// "shared_store.toml" last, by temporary file and rename, so a root whose
// creation was interrupted is never taken for a shared store, and creating it
// again completes it.
//
// Lock order: the global configuration lock (held for the whole creation, so
// two processes never create one store at once), then the registry's
// configuration lock.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vossel/config/call_settings.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/config/config_record.hpp"

namespace vossel::config {


inline constexpr const char* kSharedStoreRootName = "shared_store";
inline constexpr const char* kLegacySharedStoreRootName = "global_store";
inline constexpr const char* kSharedStoreConfigName = "shared_store.toml";
inline constexpr const char* kLegacySharedStoreConfigName = "global.toml";
// The engine event that reports a newly created shared store.
inline constexpr std::uint32_t kSharedStoreCreatedEvent = 190;

// An opened immutable store, owned by the backend that opened it.
struct ImmutableStoreHandle {
  std::shared_ptr<void> store;
};

// The stores a shared store is made of. The engine passes the real store
// openers; tests pass a fake. Called from the creating coroutine only; the
// backend must outlive every call it is passed to.
class SharedStoreBackend {
 public:
  virtual ~SharedStoreBackend() = default;
  // Opens the immutable store in `root`, creating it when missing.
  virtual asio::awaitable<ConfigResult<ImmutableStoreHandle>> create_immutable_store(std::filesystem::path root,
                                                                                      StoreConfig settings) = 0;
  // Starts the background maintenance of a store opened above.
  virtual void start_maintenance(const ImmutableStoreHandle& store) = 0;
  // Opens the mutable store in `root`, creating it when missing.
  virtual asio::awaitable<ConfigResult<void>> open_mutable_store(std::filesystem::path root,
                                                                 StoreConfig settings) = 0;
  // Emits the engine event kSharedStoreCreatedEvent for `root`.
  virtual void notify_shared_store_created(const std::filesystem::path& root) = 0;
};

// The settings every new shared store is created with (and writes).
StoreConfig new_shared_store_settings();

// Whether `root` holds "shared_store.toml" or "global.toml" as a regular file.
asio::awaitable<bool> shared_store_root_is_ready(std::filesystem::path root);

// The ready store root of `folder`: folder/"shared_store", else
// folder/"global_store"; `SharedStoreNotFound` naming folder/"shared_store"
// when neither is ready.
asio::awaitable<ConfigResult<std::filesystem::path>> find_shared_store_root(std::filesystem::path folder);

// The store root of `folder` for a repository that uses it: folder/"shared_store"
// when anything stands there, else folder/"global_store" likewise, else
// `SharedStoreNotFound` naming `folder`. Unlike find_shared_store_root it does
// not ask for readiness: a root that is there but unusable fails when its
// configuration is loaded, naming the root.
asio::awaitable<ConfigResult<std::filesystem::path>> locate_shared_store_folder(std::filesystem::path folder);

// The configuration of the store root `root`. A root with only "global.toml"
// has it moved to "shared_store.toml", unless the call is a dry run
// (`settings.dry_run` or the current execution context's). Neither file:
// `SharedStoreNotFound` carrying `root`.
asio::awaitable<ConfigResult<SharedStoreConfig>> load_shared_store_config(std::filesystem::path root,
                                                                          CallSettings settings);

// Creates the shared store of `remote_url` in the root `root` of the folder
// `folder`, under the global configuration lock, and registers it. A root
// that became ready meanwhile (another process) is left as it is.
asio::awaitable<ConfigResult<void>> create_shared_store(std::filesystem::path folder, std::filesystem::path root,
                                                        std::optional<std::string> remote_url,
                                                        SharedStoreBackend& backend);

// As create_shared_store, for a caller that already holds the global
// configuration lock (`held` proves it; it is not released here).
asio::awaitable<ConfigResult<void>> create_shared_store_locked(std::filesystem::path folder,
                                                               std::filesystem::path root,
                                                               std::optional<std::string> remote_url,
                                                               SharedStoreBackend& backend, const ConfigLock& held);

// Adds {remote_url or "", folder} to the registry unless an entry with the
// same path text exists, as one locked update of "registry.toml".
asio::awaitable<ConfigResult<void>> register_shared_store(std::filesystem::path folder,
                                                          std::optional<std::string> remote_url);

}  // namespace vossel::config
