#pragma once
// The store handles of an opened repository and the in-memory record an
// opened instance is reached through. A call through a handle is the store
// operation itself: arguments go to the store unchanged and its result comes
// back unchanged, so the handles add no failure of their own.
//
// The record is shared by every task of the calls on the repository; its
// members are fixed once built except the current-state slot, which has its
// own lock (`CurrentStateSlot::lock_`, never held across an await).

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/store/store_options.hpp"

namespace vossel::store_handles {

using RepositoryId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

struct RepositoryStores {
  std::shared_ptr<store::ImmutableStorage> immutable;
  std::shared_ptr<mutable_store::MutableStorage> mutable_store;
};

// Opens the repository's local stores under `store_root` (creating them when
// missing): the immutable store in "immutable", then the mutable store in
// "mutable" with the immutable store's lock as its lock's parent. The
// opening's claims are released before returning, so other processes can use
// the stores at once. Eviction of the immutable store only ever drops entries
// marked evictable (their payload has reached the server); an entry whose
// payload is only here is never evicted. Errors keep their trace.
asio::awaitable<std::expected<RepositoryStores, storage::StoreError>> open_repository_stores(
    std::filesystem::path store_root);

// The same stores with the claims their openings took (immutable first; a
// store without a lock gives none). An immutable store object this opening
// builds takes `limits` as its maintenance thresholds (none: no thresholds);
// one already alive in the process keeps its own. A caller that takes the stores' own holds
// next drops these only after it has them: with the claims given up in
// between, the lock files are taken afresh, and a store that takes its lock
// file afresh counts as changed by another process and reads every group again.
struct ClaimedRepositoryStores {
  RepositoryStores stores;
  std::vector<store_lock::StoreLockGuard> opening_claims;
};
// Frames added to a failure of each of the two openings (none when empty), so
// that a caller can say which store failed. The texts must outlive the call.
struct StoreOpeningContexts {
  std::string_view immutable;
  std::string_view mutable_store;
};
// `flags` reach the immutable store's opening (its write verification among
// them).
asio::awaitable<std::expected<ClaimedRepositoryStores, storage::StoreError>> open_claimed_repository_stores(
    std::filesystem::path store_root, store::StoreLimits limits = {}, StoreOpeningContexts contexts = {},
    store::StoreFlags flags = {});

// What the repository opener knows beside its stores.
struct RepositorySettings {
  RepositoryId id{};
  bool write_access = false;  // opened for writing
};

// The state the instance is on, once a state loader has filled it in.
class CurrentStateSlot {
 public:
  std::optional<Hash32> get() const;
  void set(const Hash32& state);

 private:
  mutable std::mutex lock_;
  std::optional<Hash32> state_;
};

struct RepositoryRecord {
  std::filesystem::path instance_path;  // empty when the instance has none
  RepositorySettings settings;
  // The mutable store is a write-discarding wrapper in dry runs.
  RepositoryStores stores;
  std::shared_ptr<const working_copy::FilesystemProvider> provider;
  CurrentStateSlot current_state;  // empty at first
};

// Builds the record of an opened instance. When the running call's context
// skips store writes (context_skips_store_writes), the mutable store is
// wrapped in a write-discarding store; the immutable store is kept as it is.
// Without `provider`, the native provider rooted at the instance path (the
// empty path when there is none) serves the working copy.
std::shared_ptr<RepositoryRecord> build_repository_record(std::optional<std::filesystem::path> instance_path,
                                                          RepositoryStores stores,
                                                          std::shared_ptr<const working_copy::FilesystemProvider> provider,
                                                          RepositorySettings settings);

}  // namespace vossel::store_handles
