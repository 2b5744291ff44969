#include "vossel/store/open_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/store/store_info.hpp"
#include "vossel/store/packstore_upgrade_at_open.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

// The live store objects of this process by canonical store directory.
// Lock: `mutex`.
struct StoreRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<LocalImmutableStore>> stores;
};
StoreRegistry& store_registry() {
  static StoreRegistry* registry = new StoreRegistry();  // outlives static destruction
  return *registry;
}

LocalStoreRef find_live_store(const std::string& key) {
  auto& registry = store_registry();
  std::lock_guard lk(registry.mutex);
  auto it = registry.stores.find(key);
  return it == registry.stores.end() ? nullptr : it->second.lock();
}

// Enters `store` unless another opening entered a live one first; returns the winner.
LocalStoreRef enter_store(const std::string& key, LocalStoreRef store) {
  auto& registry = store_registry();
  std::lock_guard lk(registry.mutex);
  if (auto it = registry.stores.find(key); it != registry.stores.end()) {
    if (auto existing = it->second.lock()) return existing;
  }
  std::erase_if(registry.stores, [](const auto& entry) { return entry.second.expired(); });
  registry.stores[key] = store;
  return store;
}

using OpenResult = std::expected<OpenedStore, storage::StoreError>;

asio::awaitable<OpenResult> join_live_store(LocalStoreRef store) {
  auto claimed = co_await acquire_store_claim(store, ClaimMode::Shared);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  OpenedStore opened{std::move(store), std::nullopt, true};
  if (claimed->claim) opened.claim.emplace(store_lock::mark_store_lock_guard_held(std::move(*claimed->claim)));
  co_return opened;
}

// The info file, and whether the folder of the older layout is surely not
// there (upgrade_old_packstore_at_open has nothing to do then), in one trip
// to the I/O pool. Both are looked at under the opening's claim, which is
// held until the upgrade would look.
struct InfoRead {
  StoreInfoRead info;
  bool no_old_folder = false;
};

asio::awaitable<InfoRead> read_info_and_old_folder(const std::filesystem::path& store_dir) {
  std::move_only_function<InfoRead()> job = [info = (store_dir / "info").string(),
                                             old = (store_dir / "pack").string()] {
    InfoRead out{read_store_info_now(info)};
    struct stat st {};
    if (::stat(old.c_str(), &st) == 0)
      out.no_old_folder = !S_ISDIR(st.st_mode);
    else
      out.no_old_folder = errno == ENOENT || errno == ENOTDIR;
    return out;
  };
  auto read = co_await base::run_syscall<InfoRead>(*base::io_pool(), std::move(job));
  if (!read)
    co_return InfoRead{std::unexpected(InfoFileError{
        InfoFileError::Kind::Io, io::IoError::fixed(io::IoErrorKind::Cancelled, "info file operation abandoned"), {}})};
  co_return std::move(*read);
}

// The info file as the opening needs it: read, and when absent created under
// an exclusive claim taken beside the shared one. `no_old_folder` as above.
asio::awaitable<std::expected<StoreInfo, storage::StoreError>> read_or_create_info(
    std::filesystem::path store_dir, store_lock::StoreLockHandleRef lock, bool& no_old_folder) {
  const auto path = store_dir / "info";
  auto first = co_await read_info_and_old_folder(store_dir);
  no_old_folder = first.no_old_folder;
  auto read = std::move(first.info);
  if (!read) co_return std::unexpected(read.error().into_store_error("Failed to load store info file"));
  if (*read) co_return **read;
  auto exclusive = store_lock::store_lock_result_with_context(co_await store_lock::claim_store_lock(lock, true),
                                                              "Failed to claim the store to write its info file");
  if (!exclusive) co_return std::unexpected(std::move(exclusive.error()));
  read = co_await read_store_info(path);
  if (!read) co_return std::unexpected(read.error().into_store_error("Failed to load store info file"));
  if (*read) co_return **read;
  const StoreInfo info;
  auto written = co_await write_initial_store_info(path, info);
  if (!written)
    co_return std::unexpected(storage::StoreError(io::io_error_into_traced(written.error(),
                                                                           "Failed to store initial info file")));
  co_return info;
}

struct LoadedState {
  store_lock::StoreLockGuard claim;  // the opening's shared claim, acknowledged
  std::shared_ptr<const IndexLayout> layout;
  StoreInfo info;
  bool no_old_folder = false;  // the upgrade of the older layout can be skipped
};

// Claims the store, reads its groups and its info file (creating it when
// absent) and acknowledges the state read as the one this store has seen.
asio::awaitable<std::expected<LoadedState, storage::StoreError>> load_under_claim(std::filesystem::path store_dir,
                                                                                  store_lock::StoreLockHandleRef lock,
                                                                                  std::uint64_t fifth_tuning) {
  auto claim = store_lock::store_lock_result_with_context(co_await store_lock::claim_store_lock(lock, false),
                                                          "Failed to acquire store lock");
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto layout = co_await load_index_layout_lazily(store_dir, fifth_tuning);
  if (!layout) co_return std::unexpected(std::move(layout.error()));
  auto shared_claim = store_lock::acknowledge_store_reload(std::move(*claim));
  bool no_old_folder = false;
  auto info = co_await read_or_create_info(store_dir, lock, no_old_folder);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return LoadedState{std::move(shared_claim), std::move(*layout), *info, no_old_folder};
}

// Makes sure the store directory exists; a failure shows up as the lock's error.
asio::awaitable<void> ensure_store_directory(std::filesystem::path store_dir) {
  auto driver = io::default_io_driver();
  auto meta = co_await io::io_driver_metadata(driver, store_dir);
  if (!meta) (void)co_await io::io_driver_create_dir_all(driver, store_dir);
}

// The store object over a freshly loaded state, entered in the registry.
OpenResult build_store(std::filesystem::path store_dir, TuningRecord tuning, StoreFlags flags, bool verify_write,
                       store_lock::StoreLockHandleRef lock, LoadedState loaded, LocalStoreRef& winner) {
  const std::string key = lock->state()->directory().string();
  auto store = std::make_shared<LocalImmutableStore>(std::move(store_dir), tuning, flags, verify_write, lock,
                                                     *loaded.layout, loaded.info);
  winner = enter_store(key, store);
  if (winner != store) return OpenedStore{};
  store->register_groups_and_maintenance(store);
  store_lock::register_store_lock_participant(lock, store);
  OpenedStore opened{std::move(store), std::nullopt};
  opened.claim.emplace(store_lock::mark_store_lock_guard_held(std::move(loaded.claim)));
  return opened;
}

asio::awaitable<OpenResult> open_on_disk(std::filesystem::path store_dir, TuningRecord tuning, StoreFlags flags,
                                         bool verify_write, bool folder_known) {
  if (!folder_known) co_await ensure_store_directory(store_dir);
  auto lock = store_lock::open_store_lock_directory(store_dir, flags.lock_setting != 0);
  if (!lock)
    co_return std::unexpected(
        storage::StoreError(io::io_error_into_traced(lock.error(), "Failed to open the store's lock directory")));
  if (auto live = find_live_store((*lock)->state()->directory().string()))
    co_return co_await join_live_store(std::move(live));
  auto loaded = co_await load_under_claim(store_dir, *lock, tuning.default_bucket_count);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  LocalStoreRef winner;
  const bool no_old_folder = loaded->no_old_folder;
  auto built = build_store(std::move(store_dir), tuning, flags, verify_write, *lock, std::move(*loaded), winner);
  // Another opening of this process entered its store first: share that one.
  if (built && !built->store) co_return co_await join_live_store(std::move(winner));
  if (!built) co_return built;
  // A store of the older layout moves its payloads into the group packstores
  // before anyone uses it; a failure drops the store and every claim with it.
  if (no_old_folder) co_return built;
  auto store = built->store;
  auto upgraded = co_await upgrade_old_packstore_at_open(std::move(store));
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  co_return built;
}

}  // namespace

asio::awaitable<std::expected<OpenedStore, storage::StoreError>> open_local_immutable_store(StoreOptions options) {
  const TuningRecord tuning = normalise_tuning(options.tuning);
  const bool verify_write = resolve_verify_write(options.flags.verify_write);
  if (!options.root) {
    const auto layout = std::make_shared<const IndexLayout>(derive_index_layout(GroupResults{}, tuning.default_bucket_count, true));
    auto store = std::make_shared<LocalImmutableStore>(std::nullopt, tuning, options.flags, verify_write, nullptr,
                                                       *layout, StoreInfo{});
    store->register_groups_and_maintenance(store);
    co_return OpenedStore{std::move(store), std::nullopt};
  }
  co_return co_await open_on_disk(*options.root / "immutable", tuning, options.flags, verify_write,
                                  options.folder_known);
}

asio::awaitable<std::expected<CreatedStore, storage::StoreError>> create_repository_immutable_store(
    std::optional<std::filesystem::path> root, StoreLimits limits, TuningRecord tuning, StoreFlags flags,
    bool folder_known) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  StoreOptions options{std::move(root), tuning, flags, folder_known};
  auto opened = co_await open_local_immutable_store(std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error()).context("Failed to create data store for repository."));
  if (!opened->joined) {
    auto& maintenance = *opened->store->maintenance();
    maintenance.compaction.threshold.store(limits.max_size.value_or(0), std::memory_order_relaxed);
    maintenance.eviction.threshold.store(limits.max_capacity.value_or(0), std::memory_order_relaxed);
    maintenance.in_progress.store(false, std::memory_order_relaxed);
  }
  co_return CreatedStore{std::move(opened->store), std::move(opened->claim)};
}

}  // namespace vossel::store
