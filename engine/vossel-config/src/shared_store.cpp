/*
 * Finds, loads, creates and registers shared stores on disk, accepting both the current and the
 * legacy names for the root folder and for the configuration file in it. A root counts as ready
 * once either configuration file is there as a regular file, so creation writes that file last.
 * Loading also moves a legacy configuration to the current name, except in a dry run. Creation
 * runs under the lock on the global configuration, taken here or already held by the caller, while
 * the registry of stores is updated under a lock of its own.
 */
#include "vossel/config/shared_store.hpp"

#include "vossel/config/global_paths.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

namespace {

// A status that cannot be read gives false, the same answer as a missing file or a folder of that
// name.
asio::awaitable<bool> is_regular_file_entry(fs::path path) {
  auto meta = co_await io::io_driver_metadata(io::default_io_driver(), std::move(path));
  co_return meta && meta->is_file();
}

// Anything at the path counts, a folder as much as a file; a failed status read counts as absent.
asio::awaitable<bool> path_exists(fs::path path) {
  auto meta = co_await io::io_driver_metadata(io::default_io_driver(), std::move(path));
  co_return meta.has_value();
}

// Removes a file that has become redundant: a link is unlinked itself, a
// directory in its place is never emptied, "not found" is success, and a
// status that cannot be read is an error, because the file may still be there.
asio::awaitable<ConfigResult<void>> remove_redundant_file(fs::path path) {
  auto removed = co_await path::remove_path_from_disk(io::default_io_driver(), path.native(),
                                                      path::DirRemovalMode::EmptyOnly);
  if (!removed) {
    co_return std::unexpected(
        ConfigError(io::io_error_into_traced(removed.error(), "Error deleting " + path.string())));
  }
  co_return ConfigResult<void>{};
}

// The record in `path`, or none when the file is gone. A file that vanished
// after it was seen must not read as the defaults here: they would be written
// back over the store's real configuration.
asio::awaitable<ConfigResult<std::optional<SharedStoreConfig>>> load_present_config(fs::path path) {
  auto bytes = co_await read_config_bytes(path);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (!bytes->has_value()) co_return std::optional<SharedStoreConfig>();
  auto record = parse_config_text<SharedStoreConfig>(path, **bytes);
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return std::optional<SharedStoreConfig>(std::move(*record));
}

}  // namespace

// Fills in the four limits of a new store; verify_write and cache_payloads stay unset.
StoreConfig new_shared_store_settings() {
  StoreConfig settings;
  settings.max_capacity = 2000000;
  settings.eviction_delay = 30;
  settings.max_size = 10737418240ULL;
  settings.compaction_delay = 50;
  return settings;
}

// A root folder without either configuration file is not ready, which is how a creation that
// stopped halfway is told from a finished one.
asio::awaitable<bool> shared_store_root_is_ready(fs::path root) {
  fs::path current = root / kSharedStoreConfigName;
  fs::path legacy = root / kLegacySharedStoreConfigName;
  const bool has_current = co_await is_regular_file_entry(std::move(current));
  if (has_current) co_return true;
  const bool has_legacy = co_await is_regular_file_entry(std::move(legacy));
  co_return has_legacy;
}

// When both roots are ready the current one wins. The error names the path of the current root,
// even though the legacy one was tried too.
asio::awaitable<ConfigResult<fs::path>> find_shared_store_root(fs::path folder) {
  const fs::path current = folder / kSharedStoreRootName;
  const bool current_ready = co_await shared_store_root_is_ready(current);
  if (current_ready) co_return current;
  const fs::path legacy = folder / kLegacySharedStoreRootName;
  const bool legacy_ready = co_await shared_store_root_is_ready(legacy);
  if (legacy_ready) co_return legacy;
  co_return std::unexpected(ConfigError::make(error_set::SharedStoreNotFound{current.string()}));
}

// Unlike find_shared_store_root, this asks only whether the root exists, so a half-made one is
// found as well, and its error names the folder that was searched.
asio::awaitable<ConfigResult<fs::path>> locate_shared_store_folder(fs::path root) {
  const fs::path current = root / kSharedStoreRootName;
  const bool has_current = co_await path_exists(current);
  if (has_current) co_return current;
  const fs::path legacy = root / kLegacySharedStoreRootName;
  const bool has_legacy = co_await path_exists(legacy);
  if (has_legacy) co_return legacy;
  co_return std::unexpected(ConfigError::make(error_set::SharedStoreNotFound{root.string()}));
}

asio::awaitable<ConfigResult<SharedStoreConfig>> load_shared_store_config(fs::path root, CallSettings settings) {
  const fs::path current = root / kSharedStoreConfigName;
  const fs::path legacy = root / kLegacySharedStoreConfigName;
  const bool has_current = co_await path_exists(current);
  if (has_current) {
    auto config = co_await load_present_config(current);
    if (!config) co_return std::unexpected(std::move(config).error().context("Loading shared store config"));
    // An empty result means the file vanished after the check above, so the legacy name still gets
    // its turn.
    if (*config) co_return std::move(**config);
  }
  const bool has_legacy = co_await path_exists(legacy);
  if (!has_legacy) co_return std::unexpected(ConfigError::make(error_set::SharedStoreNotFound{root.string()}));

  auto config = co_await load_present_config(legacy);
  if (!config) co_return std::unexpected(std::move(config).error().context("Loading legacy shared store config"));
  if (!*config) {
    // Another loader moved it between our look and our read.
    auto moved = co_await load_present_config(current);
    if (!moved) co_return std::unexpected(std::move(moved).error().context("Loading shared store config"));
    if (!*moved) co_return std::unexpected(ConfigError::make(error_set::SharedStoreNotFound{root.string()}));
    co_return std::move(**moved);
  }
  // A caller that leaves the settings at their defaults still runs inside
  // its call's context, whose dry run must hold here too.
  const auto context = storage::try_current_execution_context();
  if (settings.dry_run || (context && context->dry_run)) co_return std::move(**config);
  // Saved before the legacy file is removed: a stop between the two leaves both files, and the
  // next load takes the current one. The save gets a copy because the record is returned below.
  auto saved = co_await save_config_file(current, SharedStoreConfig(**config));
  if (!saved) co_return std::unexpected(std::move(saved).error().context("migrating global config"));
  auto removed = co_await remove_redundant_file(legacy);
  if (!removed) co_return std::unexpected(std::move(removed).error().context("removing redundant legacy global config"));
  co_return std::move(**config);
}

// For callers that do not hold the global configuration lock yet; one that does calls
// create_shared_store_locked directly, as prepare_repository_shared_store does.
asio::awaitable<ConfigResult<void>> create_shared_store(fs::path folder, fs::path root,
                                                        std::optional<std::string> remote_url,
                                                        SharedStoreBackend& backend) {
  auto global = co_await resolve_global_path();
  if (!global) co_return std::unexpected(std::move(global).error());
  auto lock = co_await lock_config_file(*global);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  auto created = co_await create_shared_store_locked(std::move(folder), std::move(root), std::move(remote_url),
                                                    backend, *lock);
  co_return created;
}

// Builds the stores, lists the folder in the registry and writes the configuration file last. A
// failure before that write leaves the root not ready, so a later call runs all the steps again.
// The held parameter is not read; it makes the caller show a lock.
asio::awaitable<ConfigResult<void>> create_shared_store_locked(fs::path folder, fs::path root,
                                                               std::optional<std::string> remote_url,
                                                               SharedStoreBackend& backend,
                                                               [[maybe_unused]] const ConfigLock& held) {
  // Another process may have finished the same store while we waited for the lock.
  const bool ready = co_await shared_store_root_is_ready(root);
  // The store that is already there keeps its own remote and limits; the arguments are not
  // compared with them.
  if (ready) co_return ConfigResult<void>{};

  SharedStoreConfig config;
  config.remote_url = remote_url;
  config.store_config = new_shared_store_settings();

  auto immutable = co_await backend.create_immutable_store(root, *config.store_config);
  if (!immutable) co_return std::unexpected(std::move(immutable).error().context("creating immutable store"));
  backend.start_maintenance(*immutable);
  auto mutable_store = co_await backend.open_mutable_store(root, *config.store_config);
  if (!mutable_store) co_return std::unexpected(std::move(mutable_store).error().context("creating mutable store"));
  backend.notify_shared_store_created(root);

  // If the final save fails, the folder is already listed; a repeated creation then finds its
  // entry and adds no second one.
  auto registered = co_await register_shared_store(folder, remote_url);
  if (!registered) co_return std::unexpected(std::move(registered).error().context("Adding shared store to registry"));
  // Last: from here on the root counts as a ready shared store.
  auto saved = co_await save_config_file(root / kSharedStoreConfigName, config);
  if (!saved) co_return std::unexpected(std::move(saved).error().context("saving shared store config"));
  co_return ConfigResult<void>{};
}

// Reads, changes and writes the registry under one lock, so that two processes adding stores at
// once do not lose an entry.
asio::awaitable<ConfigResult<void>> register_shared_store(fs::path folder, std::optional<std::string> remote_url) {
  auto path = co_await shared_store_registry_path();
  if (!path) co_return std::unexpected(std::move(path).error());
  auto locked = co_await load_config_file_locked<SharedStoreRegistry>(*path);
  if (!locked) co_return std::unexpected(std::move(locked).error().context("Loading registry to write"));
  SharedStoreRegistry& registry = locked->record;
  const std::string path_text = folder.string();
  bool listed = false;
  // Paths are compared as text: /s/a and /s/a/ would be two entries. A match leaves the listed
  // remote unchanged.
  for (const auto& entry : registry.entries) listed = listed || entry.path == path_text;
  if (!listed) {
    SharedStoreRegistryEntry entry;
    entry.remote_url = remote_url.value_or(std::string());
    entry.path = path_text;
    registry.entries.push_back(std::move(entry));
  }
  // Runs even when nothing was added, and hands the lock over to the save.
  auto saved = co_await save_config_file_locked(*path, std::move(registry), std::move(locked->lock));
  if (!saved) co_return std::unexpected(std::move(saved).error().context("Saving shared store registry"));
  co_return ConfigResult<void>{};
}

}  // namespace vossel::config
