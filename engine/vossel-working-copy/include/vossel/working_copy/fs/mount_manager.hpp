#pragma once
// The registry of SWFS mounts of a process: mount path -> mounted file system
// and instance id, the mounted file systems by id, and the lock that
// serialises whole mount procedures. Only a Vossel service process installs a
// manager in the process-wide slot; the desktop program never does, so every
// lookup through the slot finds no mount.
//
// Thread-safe. Locks: each mount-map shard has its own reader-writer lock,
// held by an EntryGuard until it is dropped; `file_systems_lock_` guards the
// file-system map; `mount_lock_` is held across a whole mount procedure and
// taken before any shard lock. No two shard locks are held at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/swfs/filesystem.hpp"
#include "vossel/working_copy/vossel_path.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::working_copy {

inline constexpr std::size_t kMaxSwfsMounts = 8;

struct MountEntry {
  std::shared_ptr<SwfsFileSystem> file_system;
  Id16 instance_id{};
};

class MountManager {
 public:
  // A registered entry, its shard read-locked while the guard lives.
  class EntryGuard {
   public:
    EntryGuard(std::shared_lock<std::shared_mutex> lock, const MountEntry& entry)
        : lock_(std::move(lock)), entry_(&entry) {}
    const MountEntry& operator*() const { return *entry_; }
    const MountEntry* operator->() const { return entry_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const MountEntry* entry_;
  };

  std::optional<EntryGuard> find_mount_entry(const std::string& mount_path) const;
  // False (and nothing changed) when the path has an entry already.
  bool insert_mount(const std::string& mount_path, MountEntry entry);
  void remove_mount(const std::string& mount_path);
  std::size_t mount_count() const;

  // Registers under the file system's id, replacing an earlier one.
  void register_file_system(std::shared_ptr<SwfsFileSystem> file_system);
  void unregister_file_system(std::uint64_t id);
  bool has_file_system(std::uint64_t id) const;

  storage::AsyncMutex& mount_lock() { return mount_lock_; }

 private:
  static constexpr std::size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex lock;
    std::map<std::string, MountEntry, std::less<>> entries;
  };
  const Shard& shard_of(std::string_view mount_path) const;
  Shard& shard_of(std::string_view mount_path);

  std::array<Shard, kShards> shards_;
  mutable std::mutex file_systems_lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<SwfsFileSystem>> file_systems_;
  storage::AsyncMutex mount_lock_;
};

// The process-wide manager, or none. The slot exists but nothing here fills it.
std::shared_ptr<MountManager> global_mount_manager();

// The instance id of the mount registered for the working copy, or none;
// the path error of make_mount_path with "Failed to make mount path".
std::expected<std::optional<Id16>, error_set::PathError> find_mounted_instance_id(const MountManager& manager,
                                                                                 std::string_view working_copy_path);

// The provider of a virtual-file-system instance (`vfs_kind_name` "swfs" or
// "fuse"): without a manager "Loading a {} repository without using the
// service; run `vossel service start`"; a path without a mount: an error
// naming the mount path, with the context "Unable to find mount for
// repository".
std::expected<std::shared_ptr<const FilesystemProvider>, error_set::FilesystemProviderError>
build_swfs_filesystem_provider(const MountManager* manager, std::string_view instance_path,
                               std::string_view vfs_kind_name);

}  // namespace vossel::working_copy
