/*
 * Opens a repository's two local stores in a fixed order and builds the record an opened instance
 * is reached through. One pool job looks for both folders, then the immutable store is opened
 * first because the mutable store's opening needs its storage object. The claims are collected in
 * that same order; one entry point hands them to its caller, the other releases them in reverse
 * before returning. Building the record opens nothing: it takes stores that are already open and
 * may wrap the mutable one.
 */
#include "vossel/store_handles/handles.hpp"

#include <sys/stat.h>

#include <functional>
#include <utility>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/store_handles/write_discarding.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_handles {

namespace {

// False means "not seen", which covers a missing folder, a failed stat and a job that gave no
// result.
struct KnownFolders {
  bool immutable = false;
  bool mutable_store = false;
};

// Whether each store's folder is there, both looked at in one trip to the
// I/O pool instead of one trip per opening; a folder not seen is left to its
// opening, which creates it.
asio::awaitable<KnownFolders> look_at_store_folders(const std::filesystem::path& store_root) {
  // The job owns its path strings, so what runs on the pool does not depend on the caller's path
  // object.
  std::move_only_function<KnownFolders()> job = [immutable = (store_root / "immutable").string(),
                                                 mutable_dir = (store_root / "mutable").string()] {
    struct stat st {};
    KnownFolders out;
    out.immutable = ::stat(immutable.c_str(), &st) == 0;
    out.mutable_store = ::stat(mutable_dir.c_str(), &st) == 0;
    return out;
  };
  auto looked = co_await base::run_syscall<KnownFolders>(*base::io_pool(), std::move(job));
  // A failed trip to the pool does not fail the opening; both folders just count as not seen.
  co_return looked.value_or(KnownFolders{});
}

}  // namespace

asio::awaitable<std::expected<ClaimedRepositoryStores, storage::StoreError>> open_claimed_repository_stores(
    std::filesystem::path store_root, store::StoreLimits limits, StoreOpeningContexts contexts, store::StoreFlags flags) {
  const KnownFolders known = co_await look_at_store_folders(store_root);
  auto immutable = co_await store::create_repository_immutable_store(store_root, limits, store::kDefaultTuning, flags,
                                                                     known.immutable);
  if (!immutable) {
    if (contexts.immutable.empty()) co_return std::unexpected(std::move(immutable.error()));
    co_return std::unexpected(std::move(immutable.error()).context(contexts.immutable));
  }
  // Owns the immutable claim from here on, so a failure of the mutable opening below releases it
  // on return.
  ClaimedRepositoryStores out;
  if (immutable->claim) out.opening_claims.push_back(std::move(*immutable->claim));

  mutable_store::MutableStoreOptions options;
  options.root = std::move(store_root);
  // Copied, not moved: the same storage object is still needed for the result at the end.
  options.immutable = immutable->storage;
  options.retain = mutable_store::store_retain_setting();
  options.folder_known = known.mutable_store;
  auto opened = co_await mutable_store::open_local_mutable_store(std::move(options));
  if (!opened) {
    // This frame is added even when the caller gave no text; the caller's own frame goes on after
    // it.
    auto failed = std::move(opened.error()).context("Failed to create data store for repository");
    if (contexts.mutable_store.empty()) co_return std::unexpected(std::move(failed));
    co_return std::unexpected(std::move(failed).context(contexts.mutable_store));
  }
  if (opened->hold) out.opening_claims.push_back(std::move(*opened->hold));
  out.stores = RepositoryStores{std::move(immutable->storage), std::move(opened->store)};
  co_return out;
}

// Uses the default limits, contexts and flags. The claims lie as immutable, mutable, so popping
// from the back frees the mutable one first; destroying the vector in one go would not promise
// that order.
asio::awaitable<std::expected<RepositoryStores, storage::StoreError>> open_repository_stores(
    std::filesystem::path store_root) {
  auto opened = co_await open_claimed_repository_stores(std::move(store_root));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Mutable first: its lock file holds a claim of the immutable store's.
  while (!opened->opening_claims.empty()) opened->opening_claims.pop_back();
  co_return std::move(opened->stores);
}

// Returns a copy taken under the lock, so a later `set` cannot change what the caller holds. Empty
// until the first `set`.
std::optional<Hash32> CurrentStateSlot::get() const {
  std::lock_guard guard(lock_);
  return state_;
}

// Takes the same lock as `get`, so a reader sees the old 32 bytes or the new ones, not a mix.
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
  // `stores` is this function's own copy, so the wrapper goes into the record and leaves the
  // caller's pointers alone. It must be put in before the move below.
  if (context_skips_store_writes()) stores.mutable_store = write_discarding_store(std::move(stores.mutable_store));
  record->stores = std::move(stores);
  // Reads the path back from the record, so it has to follow the assignment of `instance_path`.
  record->provider = provider ? std::move(provider) : std::make_shared<working_copy::OsFilesystemProvider>(record->instance_path.string());
  return record;
}

}  // namespace vossel::store_handles
