#pragma once
// The packstore: one directory of packfiles (payloads appended back to back,
// no header, framing or trailer; a payload is found only through the offset
// and length its index entry holds) and the in-memory state that decides where
// the next payload goes. Packfiles are named by their id in decimal ("1", "2",
// ...); ids are u32, start at 1 and have no gaps; id 0 means "no packfile".
// A packstore without a directory keeps its packfiles in memory by the same rules.
//
// Lock order: `packfiles_lock` before `writable_lock` before one packfile's
// `data_lock`; a packfile's `sync_lock` is taken without any of them, and its
// `write_queue_lock` (a plain mutex, held for a push or a swap) without any.
// `needs_sync`, `sealed`, `sync_failed` and `total_size` are atomics.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/io/buffers.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/storage/async_rw_lock.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/maintenance_state.hpp"

namespace vossel::pack {

// A packfile whose length reaches this takes no further payloads (3 GiB).
inline constexpr std::uint64_t kSealThreshold = 0xC0000000ULL;
// Spare capacity added to an in-memory packfile's buffer at a time.
inline constexpr std::size_t kMemoryGrowthStep = 0x400000;
// Once this many bytes of a packfile are written past `writeback_from`, their
// writeback to the device is started without waiting for it, so the sync of
// a flush only waits for the tail. The tails of all open packfiles add up
// (256 groups' worth), and the flush's first journal commit writes them all
// out: at 256 KiB that was up to 64 MiB, at the flush's start.
inline constexpr std::uint64_t kWritebackStep = 65536;
// Writable packfiles a packstore keeps open for appends.
inline constexpr std::size_t kWritableTarget = 1;

// A payload waiting in a packfile's write queue (packfile_writer.cpp).
struct QueuedPayloadWrite;

// Guarded by the packfile's `data_lock`.
struct PackfileData {
  io::Bytes buffer;         // content of an in-memory packfile; empty for a file-backed one
  std::uint64_t length = 0;  // current length: the offset of the next payload
};

// One packfile. Shared by the packfile list and by whoever reads or syncs it.
struct Packfile {
  std::optional<io::IoFile> file;  // absent for an in-memory packfile
  storage::AsyncRwLock data_lock;           // guards `data`: appends and in-memory reads
  PackfileData data;
  storage::AsyncMutex sync_lock;   // one sync of this packfile at a time
  std::uint32_t id = 0;            // position in the list + 1
  std::uint32_t open_length = 0;   // length when opened, saturated to 0xFFFFFFFF
  std::atomic<bool> needs_sync{false};   // written since the last successful sync
  std::atomic<bool> sealed{false};       // takes no more payloads
  std::atomic<bool> sync_failed{false};  // a sync failed; cleared only once compaction emptied and synced the file
  // Mirrors `data.length` (written under `data_lock`) for readers that
  // cannot await the lock.
  std::atomic<std::uint64_t> published_length{0};

  // Reserved payloads waiting to be written, and whether a drain task is
  // writing them. One writer per file at a time: concurrent writes to one file
  // only queue on its inode lock in the kernel, spinning, and adjacent
  // payloads go out in one vectored write. Guarded by `write_queue_lock`, held
  // only to push or take the queue, never across an await.
  std::mutex write_queue_lock;
  std::vector<std::shared_ptr<QueuedPayloadWrite>> write_queue;
  bool draining = false;
  // Start of the written range whose writeback to the device has not been
  // started yet; only ever raised.
  std::atomic<std::uint64_t> writeback_from{0};

  // A record for a file of `size` bytes: sealed when `size` >= `seal_threshold`.
  static std::shared_ptr<Packfile> for_file(io::IoFile file, std::uint32_t id, std::uint64_t size,
                                            std::uint64_t seal_threshold);
  // An empty in-memory packfile.
  static std::shared_ptr<Packfile> in_memory(std::uint32_t id);
};

// A (packfile id, length) pair: a recorded length or a pending mark.
struct PackLength {
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  bool operator==(const PackLength&) const = default;
};

// Held by its group through a shared pointer; tasks that outlive their caller
// (sealing) keep a reference of their own.
struct Packstore {
  std::optional<std::filesystem::path> dir;  // group folder + "pack"; absent in memory

  // Position i holds packfile id i+1; empty until first loaded.
  // Guarded by `packfiles_lock` (shared for reads and appends).
  storage::AsyncRwLock packfiles_lock;
  std::vector<std::shared_ptr<Packfile>> packfiles;
  // A copy of `packfiles` for readers that cannot await the lock, replaced
  // whenever the list changes (while `packfiles_lock` is held for writing).
  // Guarded by `published_lock`, held briefly and never across an await.
  mutable std::mutex published_lock;
  std::shared_ptr<const std::vector<std::shared_ptr<Packfile>>> published_packfiles;

  // Ids that accept appends, in the order they became writable. Guarded by
  // `writable_lock`, always taken after `packfiles_lock`.
  storage::AsyncRwLock writable_lock;
  std::vector<std::uint32_t> writable;

  std::size_t writable_target = kWritableTarget;
  // Length at which a packfile is full; kSealThreshold except in tests.
  std::uint64_t seal_threshold = kSealThreshold;

  // The store's maintenance record, told about the sizes found by loading.
  std::shared_ptr<storage::MaintenanceState> growth_trigger;
  // Sum of the packfile lengths found by the last load.
  std::atomic<std::uint64_t> total_size{0};

  // Applied and emptied by the next load; guarded by `marks_lock` (held briefly,
  // never across an await).
  std::mutex marks_lock;
  std::vector<PackLength> pending_marks;
};

// A new unloaded packstore in `folder` + "pack" (in memory without a folder),
// writable target 1, total size 0, no pending marks. `seal_threshold` is only
// changed by tests; it must be at least 1 and at most kSealThreshold.
std::shared_ptr<Packstore> new_packstore(std::optional<std::filesystem::path> folder,
                                         std::shared_ptr<storage::MaintenanceState> growth_trigger = nullptr,
                                         std::uint64_t seal_threshold = kSealThreshold);

// Republishes `packfiles`; the caller holds `packfiles_lock` for writing.
void publish_packfiles(Packstore& packstore);

// One packfile as the index sees it without awaiting any lock.
struct PackfileState {
  std::uint32_t id = 0;
  std::uint32_t open_length = 0;
  std::uint64_t length = 0;  // current length
  bool sealed = false;
  bool needs_sync = false;
};

// The packfiles as last published, in id order; empty while not loaded.
// Never waits; safe from any thread.
std::vector<PackfileState> packfile_states_now(const Packstore& packstore);

// Records a pending mark: packfile `id` may hold `length` bytes not yet synced.
void add_pending_mark(Packstore& packstore, PackLength mark);

}  // namespace vossel::pack
