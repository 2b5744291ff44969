/*
 * Keeps the table of mounted working copies and the map of registered SWFS file systems, and
 * answers lookups against them. Mounts are spread over shards by path hash, each behind its own
 * shared lock, so work on one shard does not hold up another; file systems sit in a separate map
 * under their own lock. The free functions turn a path into a mount path, look it up, and copy out
 * what they need before the entry's lock is released.
 */
#include "vossel/working_copy/fs/mount_manager.hpp"

#include <functional>
#include <shared_mutex>

#include "vossel/working_copy/fs/swfs/paths.hpp"

namespace vossel::working_copy {

const MountManager::Shard& MountManager::shard_of(std::string_view mount_path) const {
  // Must stay the same formula as in the other overload, or inserts and lookups would pick
  // different shards.
  return shards_[std::hash<std::string_view>{}(mount_path) % kShards];
}

MountManager::Shard& MountManager::shard_of(std::string_view mount_path) {
  return shards_[std::hash<std::string_view>{}(mount_path) % kShards];
}

std::optional<MountManager::EntryGuard> MountManager::find_mount_entry(const std::string& mount_path) const {
  const Shard& shard = shard_of(mount_path);
  std::shared_lock lock(shard.lock);
  const auto it = shard.entries.find(mount_path);
  if (it == shard.entries.end()) return std::nullopt;
  // The shared lock moves into the guard along with the entry, so the entry cannot be erased while
  // the guard lives. A thread that calls insert_mount or remove_mount on the same shard while
  // holding one would deadlock.
  return EntryGuard(std::move(lock), it->second);
}

bool MountManager::insert_mount(const std::string& mount_path, MountEntry entry) {
  Shard& shard = shard_of(mount_path);
  std::unique_lock lock(shard.lock);
  // emplace keeps an existing entry, so a second mount at the same path returns false and changes
  // nothing.
  return shard.entries.emplace(mount_path, std::move(entry)).second;
}

void MountManager::remove_mount(const std::string& mount_path) {
  Shard& shard = shard_of(mount_path);
  std::unique_lock lock(shard.lock);
  shard.entries.erase(mount_path);
}

std::size_t MountManager::mount_count() const {
  std::size_t total = 0;
  // Shards are locked one after another, so under concurrent changes the total may match no single
  // moment.
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    total += shard.entries.size();
  }
  return total;
}

void MountManager::register_file_system(std::shared_ptr<SwfsFileSystem> file_system) {
  std::lock_guard lock(file_systems_lock_);
  // std::move is a mere cast here; the pointer is emptied inside the assignment, after id() was
  // called. An equal id replaces the earlier file system.
  file_systems_[file_system->id()] = std::move(file_system);
}

void MountManager::unregister_file_system(std::uint64_t id) {
  std::lock_guard lock(file_systems_lock_);
  file_systems_.erase(id);
}

bool MountManager::has_file_system(std::uint64_t id) const {
  std::lock_guard lock(file_systems_lock_);
  return file_systems_.contains(id);
}

namespace {

struct GlobalSlot {
  std::shared_mutex lock;
  std::shared_ptr<MountManager> manager;
};

GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<MountManager> global_mount_manager() {
  GlobalSlot& slot = global_slot();
  std::shared_lock lock(slot.lock);
  // The caller gets its own reference, or null while the slot is empty.
  return slot.manager;
}

std::expected<std::optional<Id16>, error_set::PathError> find_mounted_instance_id(const MountManager& manager,
                                                                                 std::string_view working_copy_path) {
  auto mount_path = make_mount_path(working_copy_path);
  if (!mount_path) return std::unexpected(std::move(mount_path).error().context(kMakeMountPathContext));
  auto entry = manager.find_mount_entry(*mount_path);
  if (!entry) return std::optional<Id16>();
  return std::optional<Id16>((*entry)->instance_id);
}

std::expected<std::shared_ptr<const FilesystemProvider>, error_set::FilesystemProviderError>
build_swfs_filesystem_provider(const MountManager* manager, std::string_view instance_path,
                               std::string_view vfs_kind_name) {
  using error_set::FilesystemProviderError;
  if (manager == nullptr)
    return std::unexpected(FilesystemProviderError::internal(
        "Loading a " + std::string(vfs_kind_name) + " repository without using the service; run `vossel service start`"));
  auto mount_path = make_mount_path(instance_path);
  if (!mount_path)
    return std::unexpected(FilesystemProviderError(std::move(mount_path).error()).context(kMakeMountPathContext));
  std::shared_ptr<SwfsFileSystem> file_system;
  {
    // The enclosing scope drops the shard lock before the provider is built; the shared pointer
    // taken from the entry keeps the file system alive even if the mount is removed meanwhile.
    auto entry = manager->find_mount_entry(*mount_path);
    if (!entry)
      return std::unexpected(FilesystemProviderError::internal("No mount registered for " + *mount_path)
                                 .context("Unable to find mount for repository"));
    file_system = (*entry)->file_system;
  }
  return std::make_shared<SwfsFilesystemProvider>(*mount_path, std::move(file_system));
}

}  // namespace vossel::working_copy
