#include "vossel/config/repository_shared_store.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/config/remote_names.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::config {

namespace fs = std::filesystem;

namespace {

// Moves the store of the older layout, where one root directly in the base
// folder served every remote, to `root` when it belongs to the same remote.
// Returns whether it was moved; only the move's own failures are errors.
asio::awaitable<ConfigResult<bool>> move_legacy_store(fs::path folder, fs::path root, RepositoryConfig config,
                                                      CallSettings settings) {
  const fs::path base = folder.parent_path();
  if (base.empty() || base == folder) co_return false;
  auto legacy_root = co_await find_shared_store_root(base);
  if (!legacy_root) co_return false;
  auto legacy_config = co_await load_shared_store_config(*legacy_root, settings);
  if (!legacy_config) co_return false;
  auto same = check_shared_store_remote(legacy_config->remote_url, config.remote_url);
  if (!same || !*same) co_return false;

  auto driver = io::default_io_driver();
  auto made = co_await io::io_driver_create_dir_all(driver, folder);
  if (!made)
    co_return std::unexpected(ConfigError(
        io::io_error_into_traced(made.error(), "creating shared store directory " + folder.string())));
  auto moved = co_await io::io_driver_rename(driver, *legacy_root, root);
  if (!moved)
    co_return std::unexpected(ConfigError(io::io_error_into_traced(
        moved.error(), "migrating legacy shared store " + legacy_root->string() + " to " + root.string())));
  co_return true;
}

// Records `folder` as the default shared store of the repository's remote;
// the caller's `lock` on `global_path` is released here.
asio::awaitable<ConfigResult<void>> remember_default(fs::path global_path, ConfigLock lock, std::string remote_url,
                                                     fs::path folder) {
  auto global = co_await load_config_file<GlobalConfig>(global_path);
  if (!global) {
    lock.release();
    co_return std::unexpected(
        std::move(global).error().context("Loading global config").context("loading global config"));
  }
  normalize_default_shared_store_keys(*global);
  if (auto set = set_default_shared_store(*global, remote_url, folder); !set) {
    lock.release();
    co_return std::unexpected(std::move(set).error().context("setting default shared store path"));
  }
  auto saved = co_await save_config_file_locked(global_path, std::move(*global), std::move(lock));
  if (!saved) co_return std::unexpected(std::move(saved).error().context("saving global config"));
  co_return ConfigResult<void>{};
}

}  // namespace

asio::awaitable<ConfigResult<fs::path>> resolve_shared_store_path(SharedStoreToUseConfig shared_store_to_use,
                                                                  std::optional<std::string> remote_url,
                                                                  CallSettings settings) {
  // The remote is asked for only once the folder's own step has passed: its
  // failure is the one reported when both would fail.
  if (shared_store_to_use.shared_store_path) {
    auto base = absolutize_path(*shared_store_to_use.shared_store_path, settings);
    if (!base) co_return std::unexpected(std::move(base).error().context("resolving shared store path"));
    if (!remote_url) co_return std::unexpected(ConfigError::internal("no remote url"));
    auto name = remote_folder_name(*remote_url);
    if (!name) co_return std::unexpected(std::move(name).error().context("resolving shared store path"));
    co_return *base / *name;
  }
  auto global = co_await load_global_config();
  if (!global) co_return std::unexpected(std::move(global).error().context("loading global config"));
  if (!remote_url) co_return std::unexpected(ConfigError::internal("no remote url"));
  auto folder = co_await lookup_default_shared_store(*global, *remote_url, settings);
  if (!folder) co_return std::unexpected(std::move(folder).error().context("getting shared store path"));
  co_return std::move(*folder);
}

asio::awaitable<ConfigResult<void>> prepare_repository_shared_store(RepositoryConfig config,
                                                                    SharedStoreBackend& backend,
                                                                    CallSettings settings) {
  if (!config.shared_store_to_use || config.shared_store_to_use->use_shared_store != true)
    co_return ConfigResult<void>{};
  auto folder = co_await resolve_shared_store_path(*config.shared_store_to_use, config.remote_url, settings);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  auto existing = co_await find_shared_store_root(*folder);
  if (existing) co_return ConfigResult<void>{};

  const fs::path root = *folder / kSharedStoreRootName;
  // A caller that leaves the settings at their defaults still runs inside
  // its call's context, whose dry run must hold here too.
  const auto context = storage::try_current_execution_context();
  if (settings.dry_run || (context && context->dry_run)) {
    co_return std::unexpected(ConfigError::internal("--dry-run would create a shared store at " + root.string() +
                                                    ", create it with `vossel shared-store create` first"));
  }

  // The move or creation and the default it leads to happen under one hold of
  // the global configuration lock; a process that waited for it finds the
  // store ready and stops.
  // The lock opens the default's update early, so its failures read as
  // that update's load would.
  auto global_path = co_await resolve_global_path();
  if (!global_path) co_return std::unexpected(std::move(global_path).error().context("loading global config"));
  auto lock = co_await lock_config_file(*global_path);
  if (!lock)
    co_return std::unexpected(
        std::move(lock).error().context("Loading global config").context("loading global config"));
  auto made_meanwhile = co_await find_shared_store_root(*folder);
  if (made_meanwhile) co_return ConfigResult<void>{};

  auto moved = co_await move_legacy_store(*folder, root, config, settings);
  if (!moved) co_return std::unexpected(std::move(moved).error());
  if (!*moved) {
    VOSSEL_LOG(base::kLogInfo, "vossel_revision::shared_store",
               "Creating new shared store for remote " + config.remote_url.value_or(std::string()) +
                   " in shared store at " + root.string());
    auto created = co_await create_shared_store_locked(*folder, root, config.remote_url, backend, *lock);
    if (!created) co_return std::unexpected(std::move(created).error());
  }

  if (!config.shared_store_to_use->shared_store_path && config.remote_url &&
      error_set::is_valid_utf8(folder->native())) {
    auto remembered = co_await remember_default(*global_path, std::move(*lock), *config.remote_url, *folder);
    co_return remembered;
  }
  co_return ConfigResult<void>{};
}

asio::awaitable<ConfigResult<void>> save_repository_config(fs::path path, RepositoryConfig config) {
  auto saved = co_await save_config_file(std::move(path), config);
  if (!saved) co_return std::unexpected(std::move(saved).error().context("Failed to save config file"));
  co_return ConfigResult<void>{};
}

}  // namespace vossel::config
