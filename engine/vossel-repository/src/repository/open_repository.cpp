#include "vossel/repository/open_repository.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "repository/config_change.hpp"
#include "repository/mutable_store_upgrade.hpp"
#include "repository/open_identity.hpp"
#include "repository/repository_behaviour.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/open_retrying.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/maintenance/store_maintenance.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/in_memory_stores.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/repository/store_limits.hpp"
#include "vossel/repository/store_progress_events.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_lock/canonical_path.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/store/immutable_storage.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRepositoryTarget = "vossel_revision::repository";

// Access guards by folder path (any spelling seen, and the canonical one).
// Weak entries: the guard lives while some handle of the folder does. The
// per-folder mutex makes the first opener take the folder lock alone.
struct AccessRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<const RepositoryAccessGuard>> guards;  // guarded by lock
  std::map<std::string, std::shared_ptr<storage::AsyncMutex>> openers;      // guarded by lock

  std::shared_ptr<const RepositoryAccessGuard> find(const std::string& key) {
    std::lock_guard guard(lock);
    auto it = guards.find(key);
    return it == guards.end() ? nullptr : it->second.lock();
  }
  void enter(const std::string& key, const std::shared_ptr<const RepositoryAccessGuard>& guard) {
    std::lock_guard held(lock);
    guards[key] = guard;
  }
  std::shared_ptr<storage::AsyncMutex> opener(const std::string& key) {
    std::lock_guard guard(lock);
    auto& slot = openers[key];
    if (!slot) slot = std::make_shared<storage::AsyncMutex>();
    return slot;
  }
};

// Opened store pairs by store root (as given and canonical): weak entries,
// so a store lives only while some call, background flush or keep-alive
// holds it, and every call overlapping it reuses it instead of reloading its
// indexes. The per-root mutex makes one opener load a root while the others
// wait and then find it. Entries are never removed.
struct StoreCache {
  struct Entry {
    std::weak_ptr<store::ImmutableStorage> immutable;
    std::weak_ptr<mutable_store::MutableStorage> mutable_store;
  };
  std::mutex lock;
  std::map<std::string, Entry> entries;                                 // guarded by lock
  std::map<std::string, std::shared_ptr<storage::AsyncMutex>> openers;  // guarded by lock

  std::optional<store_handles::RepositoryStores> find(const std::string& key) {
    std::lock_guard guard(lock);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    store_handles::RepositoryStores out{it->second.immutable.lock(), it->second.mutable_store.lock()};
    if (!out.immutable || !out.mutable_store) return std::nullopt;
    return out;
  }
  void enter(const std::string& key, const store_handles::RepositoryStores& stores) {
    std::lock_guard guard(lock);
    entries[key] = Entry{stores.immutable, stores.mutable_store};
  }
  std::shared_ptr<storage::AsyncMutex> opener(const std::string& key) {
    std::lock_guard guard(lock);
    auto& slot = openers[key];
    if (!slot) slot = std::make_shared<storage::AsyncMutex>();
    return slot;
  }
};

StoreCache& store_cache() {
  static StoreCache instance;
  return instance;
}

// The immutable store objects whose maintenance a cached open started. An
// opening joins a store object that is still alive (one whose mutable
// partner went, so the pair was not in the cache), and such an object must
// not get a second set of loops.
class MaintainedStores {
 public:
  // Whether `store` is new here; it is then entered.
  bool enter(const std::shared_ptr<store::ImmutableStorage>& store) {
    std::lock_guard guard(lock_);
    std::erase_if(stores_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : stores_)
      if (!weak.owner_before(store) && !store.owner_before(weak)) return false;
    stores_.push_back(store);
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<std::weak_ptr<store::ImmutableStorage>> stores_;  // guarded by lock_
};

MaintainedStores& maintained_stores() {
  static MaintainedStores instance;
  return instance;
}

// Freshly opened stores come with their openings' lock claims, which the
// caller drops only once it holds the stores' own locks (see
// open_claimed_repository_stores); stores from the cache come without.
using OpenedStores = store_handles::ClaimedRepositoryStores;

asio::awaitable<RepositoryResult<OpenedStores>> open_uncached(fs::path root) {
  auto opened = co_await store_handles::open_claimed_repository_stores(std::move(root));
  if (!opened)
    co_return std::unexpected(RepositoryError(std::move(opened).error()).context("Failed to create local store"));
  co_return std::move(*opened);
}

// The two stores are cached as a pair, so a reuse is one of each.
void log_reused_stores() {
  VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Reusing cached immutable store");
  VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Reusing cached mutable store");
}

// `verify_write`: the configuration's write verification, which only a
// store object this opening builds takes on.
asio::awaitable<RepositoryResult<OpenedStores>> open_stores_cached(fs::path root, store::StoreLimits limits,
                                                                   bool verify_write) {
  auto& cache = store_cache();
  const std::string given = root.string();
  if (auto found = cache.find(given)) {
    log_reused_stores();
    co_return OpenedStores{*found, {}};
  }
  std::error_code ec;
  fs::path canonical = store_lock::canonical_path(root, ec);
  if (ec) canonical = root;
  const std::string key = canonical.string();
  auto opener = cache.opener(key);
  std::optional<storage::AsyncMutex::Guard> serial;
  while (!serial) {
    auto taken = co_await opener->lock();
    if (taken) serial.emplace(std::move(*taken));
  }
  if (auto found = cache.find(key)) {
    log_reused_stores();
    cache.enter(given, *found);
    co_return OpenedStores{*found, {}};
  }
  store::StoreFlags flags;
  flags.verify_write = verify_write ? 1 : 0;
  auto opened = co_await store_handles::open_claimed_repository_stores(root, limits, {}, flags);
  if (!opened)
    co_return std::unexpected(RepositoryError(std::move(opened).error()).context("Failed to create local store"));
  // Armed before the store is cached or returned: its writers' first bytes
  // already count towards the triggered run (one the mutable store's opening
  // asked for is made now). A store without limits gets no trigger.
  maintenance::arm_triggered_maintenance(opened->stores.immutable);
  // Started before the store is cached, so every store the cache hands out
  // has exactly one; a reuse starts none, nor does an opening that joined a
  // store object still alive, and a store opened again after its last handle
  // went gets a fresh one (the old loops end once they find it gone).
  use_store_events_for_maintenance_progress();
  if (maintained_stores().enter(opened->stores.immutable))
    maintenance::spawn_store_maintenance_task(
        opened->stores.immutable, maintenance::MaintenanceSettings::from_config(limits.max_capacity, limits.max_size,
                                                                                limits.eviction_delay,
                                                                                limits.compaction_delay));
  cache.enter(key, opened->stores);
  if (given != key) cache.enter(given, opened->stores);
  co_return std::move(*opened);
}

AccessRegistry& access_registry() {
  static AccessRegistry instance;
  return instance;
}

bool context_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// The marker that keeps a folder's modified-time records in memory; a
// failure to look counts as absent.
bool records_kept_in_memory(const fs::path& records) {
  std::error_code ec;
  return fs::exists(records / "no-store", ec) && !ec;
}

// Holds the stores' lock claims for the call (see Repository::holds).
asio::awaitable<RepositoryResult<std::shared_ptr<const StoreHolds>>> hold_store_locks(
    const store_handles::RepositoryStores& stores) {
  auto holds = std::make_shared<StoreHolds>();
  auto immutable_hold = co_await stores.immutable->hold_lock();
  if (!immutable_hold)
    co_return std::unexpected(RepositoryError(std::move(immutable_hold).error())
                                  .context("holding the immutable store lock")
                                  .context("Failed to hold the repository's store locks"));
  holds->immutable = std::move(*immutable_hold);
  auto mutable_hold = co_await stores.mutable_store->hold_lock();
  if (!mutable_hold)
    co_return std::unexpected(RepositoryError(std::move(mutable_hold).error())
                                  .context("holding the mutable store lock")
                                  .context("Failed to hold the repository's store locks"));
  holds->mutable_store = std::move(*mutable_hold);
  co_return std::shared_ptr<const StoreHolds>(std::move(holds));
}

// The store root: the configured shared store's, else the repository folder.
// A dry run leaves a legacy shared-store configuration where it stands.
asio::awaitable<RepositoryResult<fs::path>> store_root_for(const fs::path& repository_folder,
                                                           const config::RepositoryConfig& config) {
  config::CallSettings settings;
  settings.dry_run = context_dry_run();
  auto shared = co_await shared_store_for_repository(config, settings);
  if (!shared) co_return std::unexpected(std::move(shared).error().context("Failed to access shared store"));
  if (!*shared) co_return repository_folder;
  // Followed through links: a link to nothing holds no store, and a failure
  // to look counts as absent.
  std::error_code ec;
  if (fs::exists(fs::status(repository_folder / "mutable", ec)) && !ec)
    co_return std::unexpected(RepositoryError::internal(
        "This repository has a local mutable store but is configured to use a shared store. Reclone the repository "
        "with `vossel clone --use-shared-store` to use the shared mutable store."));
  co_return **shared;
}

}  // namespace

asio::awaitable<RepositoryResult<std::shared_ptr<const RepositoryAccessGuard>>> acquire_repository_access(
    fs::path repository_folder, bool with_records) {
  using Out = std::shared_ptr<const RepositoryAccessGuard>;
  auto& registry = access_registry();
  const std::string given = repository_folder.string();
  if (auto found = registry.find(given)) co_return found;
  std::error_code ec;
  fs::path canonical = store_lock::canonical_path(repository_folder, ec);
  const bool resolved = !ec;
  if (ec) canonical = repository_folder;
  const std::string key = canonical.string();
  if (auto found = registry.find(key)) {
    registry.enter(given, found);
    co_return found;
  }
  auto opener = registry.opener(key);
  std::optional<storage::AsyncMutex::Guard> serial;
  while (!serial) {
    auto taken = co_await opener->lock();
    if (taken) serial.emplace(std::move(*taken));
  }
  if (auto found = registry.find(key)) {
    registry.enter(given, found);
    co_return found;
  }
  // A resolved folder is locked as it is, without resolving it again; an
  // unresolved one gets the lock's own resolution and its error.
  auto locking = resolved ? base::lock_file_path(canonical / "lock") : base::lock_directory(canonical);
  auto locked = co_await std::move(locking);
  if (!locked)
    co_return std::unexpected(RepositoryError(std::move(locked).error()).context("Failed to get exclusive access to repository"));
  std::shared_ptr<state::ModifiedTimeTable> records;
  if (with_records) {
    const fs::path folder = canonical / "records";
    records = std::make_shared<state::ModifiedTimeTable>(folder, !records_kept_in_memory(folder));
  }
  Out guard = std::make_shared<const RepositoryAccessGuard>(
      RepositoryAccessGuard{canonical, std::move(*locked), std::move(records)});
  registry.enter(key, guard);
  if (given != key) registry.enter(given, guard);
  co_return guard;
}

bool repository_folder_held_in_process(const fs::path& repository_folder) {
  std::vector<std::string> keys{repository_folder.string()};
  std::error_code ec;
  const fs::path canonical = store_lock::canonical_path(repository_folder, ec);
  if (!ec && canonical != repository_folder) keys.push_back(canonical.string());
  for (const std::string& key : keys)
    if (access_registry().find(key) || store_cache().find(key)) return true;
  return false;
}

namespace {

// Whether another process holds the folder's lock, as every call it runs in
// the folder does from its open to its end, or the lock of a store kept in
// the folder, as a process does that keeps its stores open between calls or
// has not yet written them out. A lock file that is missing is held by
// nobody; one that cannot be looked at counts as free, as before.
bool folder_locks_held_elsewhere(const fs::path& repository_folder) {
  std::error_code ec;
  const fs::path canonical = store_lock::canonical_path(repository_folder, ec);
  if (ec) return false;
  for (const fs::path& lock : {canonical / "lock", canonical / "immutable" / "lock", canonical / "mutable" / "lock"}) {
    // Read-only and without creating: the look leaves nothing in the folder.
    const int fd = base::open_retrying(lock.c_str(), O_RDONLY);
    if (fd < 0) continue;
    int taken;
    do {
      taken = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    const bool held = taken != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
    // Closing drops the lock when this look took it.
    ::close(fd);
    if (held) return true;
  }
  return false;
}

}  // namespace

RepositoryResult<void> refuse_replacing_held_repository(const fs::path& target, const fs::path& repository_folder) {
  if (repository_folder_held_in_process(repository_folder))
    return std::unexpected(RepositoryError::internal("the repository in " + target.string() +
                                                     " is open in this program; close it before replacing it"));
  // Removed under another process, the folder would vanish beneath the call
  // it runs there or the stores it keeps open, whose next writes then fail.
  if (folder_locks_held_elsewhere(repository_folder))
    return std::unexpected(RepositoryError::internal(
        "the repository in " + target.string() + " is in use by another process; let it finish before replacing it"));
  return {};
}

asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(SharedWriteToken token,
                                                                             fs::path repository_path,
                                                                             AccessMode mode) {
  const std::string path_text = repository_path.string();
  if (auto utf8 = require_utf8_repository_path(path_text); !utf8) co_return std::unexpected(std::move(utf8).error());
  // A token makes a writing handle, also without disk access (an untracked
  // clone writes its records through one); a reading open never writes.
  const bool writing = mode != AccessMode::Read && token;
  if (mode == AccessMode::Write && !token)
    co_return std::unexpected(RepositoryError::internal("opening a repository for writing without its token"));
  const bool dry_run = context_dry_run();
  const auto context = storage::try_current_execution_context();
  // Without disk access the pair is opened as always, whatever the switch.
  const bool in_memory = context && context->in_memory_stores && mode != AccessMode::NoDisk;

  std::error_code ec;
  fs::path root = fs::absolute(repository_path, ec).lexically_normal();
  if (ec || !fs::is_directory(root, ec))
    co_return std::unexpected(
        RepositoryError::make(error_set::RepositoryNotFound{path_text}).context("Repository not found"));
  if (!root.has_filename()) root = root.parent_path();  // "/a/b/" and "/a/b" are one working tree

  auto repository = std::make_shared<Repository>();
  repository->working_tree = root;
  repository->engine_folder = find_repository_folder(root);
  // The three small files in one trip to the I/O pool; their failures are
  // taken in the order the files are needed.
  const fs::path id_file = repository->engine_folder / kRepositoryIdFileName;
  const fs::path config_file = repository->engine_folder / kRepositoryConfigFileName;
  std::vector<fs::path> folder_files{id_file, repository->engine_folder / kInstanceFileName, config_file};
  auto folder_bytes = co_await config::read_config_bytes_each(std::move(folder_files));
  auto repository_id = repository_id_from_bytes(folder_bytes[0], id_file, repository_path);
  if (!repository_id) co_return std::unexpected(std::move(repository_id).error());
  repository->ids.repository = *repository_id;
  auto instance_id = instance_id_from_bytes(folder_bytes[1]);
  if (!instance_id) co_return std::unexpected(std::move(instance_id).error());
  if (!*instance_id && mode == AccessMode::NoDisk)
    co_return std::unexpected(RepositoryError::internal("Repository requires migration, open with disk access first"));

  auto settings = repository_config_from_bytes(config_file, folder_bytes[2]);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  auto settling = settle_open_identity(context.get(), *settings, repository->ids.repository, mode);
  const SettledIdentity settled = co_await std::move(settling);
  if (settled.save) settings->identity = settled.identity;
  if (context && settled.identity) context->identity_slot->fill_if_empty(*settled.identity);
  repository->config = *settings;
  repository->identity = settled.identity;
  if (settings->vfs && settings->vfs->vfs_type != config::VfsType::None) {
    co_return std::unexpected(RepositoryError::internal(std::string("Loading a ") +
                                                        std::string(vfs_display_name(settings->vfs->vfs_type)) +
                                                        " repository without using the service; run `vossel service start`"));
  }

  auto filter = filter::compose_repository_filter(filter::read_working_copy_ignore_text(root),
                                                 repository->engine_folder / "view",
                                                 repository->engine_folder / "ignore");
  if (!filter)
    co_return std::unexpected(RepositoryError(std::move(filter).error()).context("Failed to load repository filter"));
  repository->filter = std::make_shared<const filter::RepositoryFilter>(std::move(*filter));

  // Only a writing call that is not a dry run gives its stores limits.
  const store::StoreLimits limits = build_store_limits(mode != AccessMode::Write || dry_run,
                                                       context && context->store_limits_off, settings->store);

  // In-memory stores are the folder's own pair, kept for the process.
  // Otherwise a dry run opens its own pair: its mutable store discards
  // writes, and a pair shared with other calls must not. Neither pair has
  // limits.
  RepositoryResult<OpenedStores> opened = std::unexpected(RepositoryError::internal("not opened"));
  if (in_memory) {
    if (auto kept = find_in_memory_stores(repository->engine_folder)) {
      VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Reusing cached in-memory stores");
      opened = OpenedStores{*kept, {}};
    } else {
      opened = co_await open_uncached(repository->engine_folder);
      if (opened) cache_in_memory_stores(repository->engine_folder, opened->stores);
    }
  } else {
    auto store_root = co_await store_root_for(repository->engine_folder, *settings);
    if (!store_root) co_return std::unexpected(std::move(store_root).error());
    if (dry_run) {
      opened = co_await open_uncached(*store_root);
    } else {
      const bool verify_write = settings->store && settings->store->verify_write.value_or(false);
      opened = co_await open_stores_cached(*store_root, limits, verify_write);
    }
  }
  if (!opened)
    co_return std::unexpected(RepositoryError(std::move(opened).error()).context("Failed to open repository stores"));
  auto opening_claims = std::move(opened->opening_claims);
  RepositoryResult<store_handles::RepositoryStores> stores = std::move(opened->stores);
  if (mode != AccessMode::NoDisk) {
    auto holds = co_await hold_store_locks(*stores);
    if (!holds) co_return std::unexpected(std::move(holds).error());
    repository->holds = std::move(*holds);
    const bool swfs = settings->vfs && settings->vfs->vfs_type == config::VfsType::Swfs;
    auto guard = co_await acquire_repository_access(repository->engine_folder, !in_memory && !swfs);
    if (!guard) co_return std::unexpected(std::move(guard).error());
    repository->access_guard = std::move(*guard);
    repository->modified_time_table = repository->access_guard->modified_time_table;
    if (settled.save) {
      std::function<void(config::RepositoryConfig&)> change = [identity = settled.identity](config::RepositoryConfig& file) {
        file.identity = identity;
      };
      auto saving = save_repository_config_change(repository->engine_folder, std::move(change));
      co_await std::move(saving);
    }
  }
  // Released newest first, as locks are.
  while (!opening_claims.empty()) opening_claims.pop_back();
  repository->access = state::local_store_access(stores->immutable, repository->ids.repository);

  if (!in_memory && !dry_run && mode != AccessMode::NoDisk) {
    auto upgrading = upgrade_untyped_mutable_store(*repository, stores->mutable_store, writing);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
  }

  if (*instance_id) {
    repository->ids.instance = **instance_id;
  } else {
    // Another opener may have written it meanwhile.
    auto again = co_await read_instance_id(repository->engine_folder);
    std::optional<InstanceId> chosen = again ? *again : std::nullopt;
    if (!chosen)
      chosen = co_await recover_instance_id_by_path(stores->mutable_store, repository->access, repository->ids.repository,
                                                    root.string());
    if (!chosen) {
      VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "No matching instance found, generating new instance ID");
      chosen = new_time_ordered_id();
    }
    if (!dry_run) {
      auto written = co_await write_instance_id_file(repository->engine_folder / kInstanceFileName, *chosen);
      if (!written)
        co_return std::unexpected(
            std::move(written).error().context("Failed to write local repository state: failed to write instance ID"));
    }
    VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Instance ID set to: " + id_hex(*chosen));
    repository->ids.instance = *chosen;
  }

  store_handles::RepositorySettings record_settings;
  record_settings.id = repository->ids.repository;
  record_settings.write_access = writing;
  repository->record = store_handles::build_repository_record(root, std::move(*stores), nullptr, record_settings);
  repository->staged_anchor = make_instance_staged_anchor_store(
      repository->record->stores.mutable_store, repository->ids.repository, repository->ids.instance,
      repository->engine_folder, writing);
  repository->write_token = writing ? std::move(token) : nullptr;
  repository->behaviour = repository_behaviour_of(context.get(), repository->config);

  if (writing && !dry_run) {
    if (!co_await instance_registered(*repository, repository->ids.instance)) {
      auto written = co_await write_instance_metadata(*repository, root.string(), repository->ids.instance);
      if (!written)
        VOSSEL_LOG(base::kLogError, kRepositoryTarget, "Failed to register instance: " + written.error().display());
    }
    auto migrated = co_await migrate_legacy_anchors(*repository);
    if (!migrated) co_return std::unexpected(std::move(migrated).error());
  }
  co_return repository;
}

asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_call(const SharedWriteToken& token,
                                                                             fs::path repository_path) {
  co_return co_await open_repository_for_call(token, std::move(repository_path), AccessMode::Write);
}

asio::awaitable<RepositoryResult<SharedRepository>> open_repository_for_reading(fs::path repository_path) {
  co_return co_await open_repository_for_call(nullptr, std::move(repository_path), AccessMode::Read);
}

}  // namespace vossel::repository
