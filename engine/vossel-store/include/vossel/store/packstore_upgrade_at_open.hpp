#pragma once
// The store side of the upgrade of an old packstore (vossel-pack's
// upgrade_old_packstore): the store's claims, whole-store load, group
// packstores and buckets, offered through the upgrade's own interface, and
// the opening step that runs it.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "vossel/pack/packstore_upgrade.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// The upgrade's view of `store`. Bucket writes first make the group's
// packfiles durable, then write the bucket synced through its ".tmp" file,
// so a crash after the old folder is gone never leaves an entry pointing at
// bytes that were not on disk. A bucket without entries is neither marked nor
// written (its file, if any, has nothing to point into the old folder).
std::shared_ptr<pack::PackstoreUpgradeStore> make_packstore_upgrade_store(LocalStoreRef store);

// Runs the upgrade when the store directory holds a folder "pack"; nothing
// for a memory-only store. Fails the opening with the upgrade's error (the
// old folder then stays, and the next opening tries again).
asio::awaitable<std::expected<void, storage::StoreError>> upgrade_old_packstore_at_open(LocalStoreRef store);

}  // namespace vossel::store
