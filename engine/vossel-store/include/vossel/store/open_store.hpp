#pragma once
// Opening the local immutable store. One store object per canonical store
// directory lives in a process: a second opening of the same directory while
// the first object is alive gets that object (with a claim of its own), so
// two objects never keep diverging copies of one store's index.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "vossel/store/local_immutable_store.hpp"
#include "vossel/store/store_options.hpp"

namespace vossel::store {

struct OpenedStore {
  LocalStoreRef store;
  std::optional<store_lock::StoreLockGuard> claim;  // held and marked as changing; none without lock
  // The opening joined a store object that was already alive in this process.
  bool joined = false;
};

// Opens (or, when one is alive, joins) the store under `options.root`/"immutable":
// creates the directory, claims the store, reads the group layout (the level
// of the first present group, or of all when that has no marker; every other
// group reads its level on first use, see LocalImmutableStore::loaded_group)
// and the info file (creating it under an exclusive claim when absent) and
// registers the store with its lock. Without root: a memory-only store without
// files or lock.
asio::awaitable<std::expected<OpenedStore, storage::StoreError>> open_local_immutable_store(StoreOptions options);

struct CreatedStore {
  std::shared_ptr<ImmutableStorage> storage;
  std::optional<store_lock::StoreLockGuard> claim;
};

// open_local_immutable_store with "Failed to create data store for
// repository." on any failure. A store object built by this opening takes
// `limits` as its maintenance thresholds (0 for an absent limit); one that was
// alive already keeps the thresholds it has, so an opening without limits
// (a dry run's, a reading call's) never switches off a writer's.
// `folder_known` as in StoreOptions.
asio::awaitable<std::expected<CreatedStore, storage::StoreError>> create_repository_immutable_store(
    std::optional<std::filesystem::path> root, StoreLimits limits, TuningRecord tuning, StoreFlags flags,
    bool folder_known = false);

}  // namespace vossel::store
