#pragma once
// Writing a group's changes to disk: the background writer that rewrites
// single dirty buckets, and the group commit run by `flush`, the only place
// where a group fans out. A level-changing commit stages bucket files as
// ".new", writes "level.pending" (the commit point), renames them into place,
// writes "level" and deletes "level.pending"; an interrupted one is rolled
// forward by the next commit or open.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "vossel/index/group.hpp"
#include "vossel/index/bucket_write_job.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/mutable_store/bucket_files.hpp"

namespace vossel::mutable_store {

class LocalMutableStore;

// The first of 1, 32, 64, 128, 256 that is at least ceil(c * m / l) (the
// product saturating), else 256. `l` is at least 1.
std::uint64_t choose_fan_out_bucket_count(std::uint64_t c, std::uint64_t m, std::uint64_t l);

// Redistributes the group's entries over `new_count` buckets (more than the
// current count), loading unloaded old buckets first; non-empty new buckets
// become dirty. On a load failure the group is left as it was.
asio::awaitable<Result> fan_out_group(MutableGroup& group, std::uint64_t new_count, bool fail_on_corrupt);

// Commits one group: rolls a pending transition forward, fans out when a dirty
// bucket holds more than the entry limit, then writes the dirty buckets (with
// the staged level protocol when the level changes; a group with nothing on
// disk gets its marker first and no switch; one with nothing to write either
// gets its marker alone through the switch). Returns the first error.
// The caller holds a claim of the store lock for writing.
asio::awaitable<Result> commit_mutable_group(MutableGroup& group, bool durable, bool in_place,
                                             bool fail_on_corrupt);

// The first step of the commit of a group with nothing on disk, taken on
// its own: writes its "level" when the commit will not fan out (no dirty
// bucket holds more than the entry limit). The marker names no record, so
// it may go ahead of whatever a flush must wait for; the commit then finds
// it written. Anything else does nothing. The caller holds a claim of the
// store lock for writing.
asio::awaitable<Result> write_first_level(MutableGroup& group);

// The first half of a group's commit in a flush whose records name data
// another store is still flushing (LocalMutableStore::flush_behind): a
// group whose commit keeps its level (or writes its first one, which names
// no record) has every dirty bucket written to its synced ".tmp" file,
// unnamed. The commit lock and the buckets' locks stay held, so nothing
// changes them until publish_staged_group names the files or
// drop_staged_group gives them up. A group that must fan out or switch its
// level is left untouched with `full` set: it commits in full afterwards.
struct StagedGroup {
  struct Bucket {
    std::uint32_t number = 0;
    index::BucketWriteTarget target;
    storage::AsyncRwLock::Guard read;
    storage::AsyncMutex::Guard file;
  };
  MutableGroup* group = nullptr;
  bool full = false;
  std::optional<storage::AsyncMutex::Guard> commit;
  std::optional<storage::AsyncRwLock::Guard> drain;
  std::vector<Bucket> buckets;  // written and synced, not yet renamed
};

// Stages `group` into `out` (see StagedGroup). A bucket whose write failed is
// dirty again and the first such error is returned; the others stay staged.
// The caller holds a claim of the store lock for writing.
asio::awaitable<Result> stage_mutable_group(MutableGroup& group, StagedGroup& out);

// Renames the staged files into place and syncs the folder once; a bucket
// not renamed is dirty again and its ".tmp" file removed. Releases the locks.
asio::awaitable<Result> publish_staged_group(StagedGroup& staged);

// Gives the staging up: every staged bucket is dirty again, its ".tmp" file
// removed, and the locks are released.
asio::awaitable<void> drop_staged_group(StagedGroup& staged);

// Test hook: called before each step of a level-changing commit; returning
// true stops the commit there with an error, as a crash would.
using CommitFaultHook = std::function<bool(std::uint8_t group, index::CommitStep step)>;
void set_commit_fault_hook(CommitFaultHook hook);

// The background writer of one group: waits `delay_seconds`, then rewrites
// each dirty bucket under its own name (through a synced temporary file).
// Holds only a weak reference while it waits; errors are logged or dropped.
asio::awaitable<void> run_background_writer(std::weak_ptr<LocalMutableStore> store, std::uint8_t g,
                                            std::uint64_t delay_seconds);

// The level of every group under `mutable_dir`/"index" as open reads it
// (pending transitions rolled forward). `index_existed` tells whether the
// folder was there.
struct GroupLevels {
  std::array<index::GroupLevel, kGroupCount> levels{};
  bool index_existed = false;
};
asio::awaitable<std::expected<GroupLevels, StoreError>> read_group_levels(std::filesystem::path mutable_dir);

}  // namespace vossel::mutable_store
