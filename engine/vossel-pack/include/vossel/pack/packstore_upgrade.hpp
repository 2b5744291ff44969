#pragma once
// Upgrading a store of the older layout, whose payloads all live in one
// packstore (the folder "pack" directly in the store directory), to one
// packstore per group: every payload an entry points to is copied into its
// group's packstore, the entries get their new locations, the buckets are
// written and the old folder is removed.
//
// The store's index (groups, buckets, claims, whole-store loading, bucket
// writes) is reached through PackstoreUpgradeStore, which the index library
// implements; this library knows only packstores.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "vossel/pack/packstore_load.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::pack {

// One bucket held under its write lock; destroying the object releases the lock.
class UpgradeBucket {
 public:
  virtual ~UpgradeBucket() = default;
  // Whether the bucket was read from a bucket file of version 1 or 2.
  virtual bool loaded_from_legacy_file() const = 0;
  virtual std::size_t entry_count() const = 0;
  // The entry at `position` of the index order (ascending address).
  virtual storage::ImmutableStoreEntry entry(std::size_t position) const = 0;
  virtual void set_entry(std::size_t position, const storage::ImmutableStoreEntry& entry) = 0;
  // Sets the bucket's dirty mark in its group.
  virtual void mark_dirty() = 0;
};

// What the upgrade needs of the store. Called from several tasks at once
// (the buckets of one group are moved concurrently).
class PackstoreUpgradeStore {
 public:
  virtual ~PackstoreUpgradeStore() = default;
  // The store directory; none for a store held in memory (nothing to upgrade).
  virtual std::optional<std::filesystem::path> store_dir() const = 0;
  // The store's exclusive claim, reloading first when another process changed
  // the store; held until the returned handle is destroyed.
  virtual asio::awaitable<PackResult<std::shared_ptr<void>>> claim_exclusive_with_reload() = 0;
  // Loads every group's packstore and every bucket not loaded yet.
  virtual asio::awaitable<PackResult<void>> load_whole_store() = 0;
  virtual std::uint32_t bucket_count(std::uint8_t group) = 0;
  virtual std::shared_ptr<Packstore> group_packstore(std::uint8_t group) = 0;
  // Waits for the bucket's write lock (creating the bucket when needed);
  // null when it cannot be had.
  virtual asio::awaitable<std::unique_ptr<UpgradeBucket>> lock_bucket(std::uint8_t group, std::uint32_t bucket) = 0;
  // Writes the dirty bucket as a flush does, once no write of its group is in
  // flight; false when it stays marked (failed, or left for an uncommitted
  // fan-out of its group).
  virtual asio::awaitable<bool> write_bucket(std::uint8_t group, std::uint32_t bucket) = 0;
};

// What one bucket's move did.
struct BucketUpgradeTally {
  std::uint64_t moved = 0;   // payloads copied into the group packstore
  std::uint64_t failed = 0;  // payloads that could not be moved
  bool skipped = false;      // already upgraded by an earlier run
  bool written = false;      // the bucket file now holds the new locations
};

// Moves one bucket's payloads out of `old_packstore`. Entries of one hash
// after a moved one share its copy. A payload that cannot be read or appended
// is logged at error level and counted in `failed`; the rest are still tried,
// but then every entry is put back as it was and the bucket is not written,
// so its file keeps pointing into the old packstore and nothing is lost.
asio::awaitable<BucketUpgradeTally> upgrade_bucket_packstores(std::shared_ptr<PackstoreUpgradeStore> store,
                                                              std::uint8_t group, std::uint32_t bucket,
                                                              std::shared_ptr<Packstore> old_packstore);

struct PackstoreUpgradeReport {
  bool found_old_packstore = false;  // a folder "pack" was there and examined
  bool old_packstore_removed = false;
  std::uint64_t moved = 0;
  std::uint64_t skipped_buckets = 0;
};

// Runs the upgrade while the store opens: nothing to do without an old
// folder; an empty old packstore is simply removed. The old folder is removed
// only when every entry was moved and every bucket written; otherwise it
// stays and the failure is returned ("Old packstore kept ..."). Fails as well
// when the claim, the whole-store load or the removal fails.
asio::awaitable<PackResult<PackstoreUpgradeReport>> upgrade_old_packstore(
    std::shared_ptr<PackstoreUpgradeStore> store);

}  // namespace vossel::pack
