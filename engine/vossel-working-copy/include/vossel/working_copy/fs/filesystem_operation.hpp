#pragma once
// The handle of one running file-system operation: what every provider path
// operation receives. One engine operation starts it through the working
// copy's provider, hands it to all its tasks and finishes it exactly once.
//
// Thread-safe: the flags are atomics; `TouchedPathSet` locks one shard per
// insert (lock: the shard's `lock`); `ModifiedTimeRecords` locks one queue per
// push (lock: the queue's `lock`). No lock is held while another is taken.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vossel/storage/store_statistics_scope.hpp"
#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

class SwfsFileSystem;  // fs/swfs/filesystem.hpp

// Paths that provider operations changed below a virtual root; handed to the
// virtual file system when the operation finishes. Equal bytes are one entry.
class TouchedPathSet {
 public:
  void insert(std::string_view path);
  bool contains(std::string_view path) const;
  std::size_t size() const;
  void clear();
  // Every path, leaving the set empty.
  std::vector<std::string> take();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_set<std::string> paths;
  };
  Shard& shard_of(std::string_view path) const;
  mutable std::array<Shard, kShards> shards_;
};

using ModifiedTimeKey = std::array<std::uint8_t, 32>;
using ModifiedTimeShortKey = std::array<std::uint8_t, 16>;

// The modified-time records of the files an operation wrote, in the three key
// forms: short keys with times, combined-form keys without, full keys with
// times. A record whose time is at or above `limit` is never queued. Beside
// a full key the short key goes to the bucket-file queue, so the instance's
// bucket files (state/modified_time_table.hpp) learn the new time as well
// and never keep the time of the content the write replaced.
class ModifiedTimeRecords {
 public:
  explicit ModifiedTimeRecords(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) : limit_(limit) {}

  std::uint64_t limit() const { return limit_; }
  void push_short(const ModifiedTimeShortKey& key, std::uint64_t time);
  void push_combined(const ModifiedTimeKey& key);
  void push_full(const ModifiedTimeKey& key, std::uint64_t time);

  std::vector<std::pair<ModifiedTimeShortKey, std::uint64_t>> take_short();
  std::vector<ModifiedTimeKey> take_combined();
  std::vector<std::pair<ModifiedTimeKey, std::uint64_t>> take_full();
  void push_bucket_file(const ModifiedTimeShortKey& key, std::uint64_t time);
  std::vector<std::pair<ModifiedTimeShortKey, std::uint64_t>> take_bucket_file();

 private:
  template <class T>
  struct Queue {
    std::mutex lock;
    std::vector<T> items;
  };
  std::uint64_t limit_;
  Queue<std::pair<ModifiedTimeShortKey, std::uint64_t>> short_;
  Queue<ModifiedTimeKey> combined_;
  Queue<std::pair<ModifiedTimeKey, std::uint64_t>> full_;
  Queue<std::pair<ModifiedTimeShortKey, std::uint64_t>> bucket_file_;
};

// BLAKE3 of "kvt", "file-mtime", `repository_id` (possibly empty) and the path text.
ModifiedTimeKey modified_time_record_key(std::span<const std::uint8_t> repository_id, std::string_view path_text);

// Which key forms a repository's records take: the full form with its
// identifier unless the repository says otherwise (`short_only`: the short
// form alone; `short_and_full`: both).
struct ModifiedTimeKeyForm {
  Id16 repository_id{};
  enum class Form : std::uint8_t { Full, ShortOnly, ShortAndFull } form = Form::Full;
};

// Queues the record of `path` written with `time` (milliseconds) into
// `records` in the form(s) `key_form` selects; nothing when `time` is at or
// above the collector's limit. Never fails.
void queue_modified_time_record(ModifiedTimeRecords& records, const ModifiedTimeKeyForm& key_form,
                                const VosselPath& path, std::uint64_t time);

// The working copy is the native file system below `root_path`.
struct NativeRoot {
  std::string root_path;
};

// The working copy is a mounted virtual file system; files the mount keeps
// on disk live below `write_path`.
struct VirtualRoot {
  std::string mount_path;
  std::string write_path;
  std::shared_ptr<SwfsFileSystem> swfs;
  std::shared_ptr<TouchedPathSet> touched_paths = std::make_shared<TouchedPathSet>();
};

using OperationRoot = std::variant<NativeRoot, VirtualRoot>;

struct FilesystemOperation {
  FilesystemOperation(OperationRoot root_value, bool dry_run_value)
      : root(std::move(root_value)), dry_run(dry_run_value) {}

  // A native operation below `root_path`, as the native provider starts one.
  static std::shared_ptr<FilesystemOperation> native(std::string root_path, bool dry_run = false);

  OperationRoot root;
  ModifiedTimeRecords modified_time_records;
  // Every changing path operation succeeds without touching the disk.
  const bool dry_run;
  std::atomic<bool> finalized{false};
  // Set by every changing path operation that was not skipped by `dry_run`.
  std::atomic<bool> modified{false};
  // Disk folders (full paths) whose entries written files changed. A file is
  // synced before it takes its name; its folder is synced once, when the
  // operation finishes, rather than after every file.
  TouchedPathSet folders_to_sync;
  // Set by the operation's owner before its first write: written files are
  // not synced one by one (each still takes its name only once complete);
  // the finish syncs the working copy's file system once instead.
  bool sync_files_at_finish = false;
  // Set by every write that left its file to the finish's sync.
  std::atomic<bool> unsynced_files{false};
  // Asks the operation to hold a sync's target revision itself. No operation
  // here holds revision state, so a sync through one so flagged refuses
  // rather than realize a revision nobody holds.
  bool hold_target_revision = false;
  // Begun by `start_filesystem_operation` and reported by
  // `finish_filesystem_operation` (filesystem_provider.hpp), so the caller
  // of every bracketed operation learns (event 231) what the engine's store
  // counters did meanwhile. A handle made any other way has none. Touched
  // only by the operation's owner, at its start and its finish.
  std::optional<storage::StoreStatisticsScope> statistics;

  bool is_virtual() const { return std::holds_alternative<VirtualRoot>(root); }
  // The folder that working-copy paths are joined onto: the native root, or
  // the virtual root's `write_path`.
  const std::string& base_path() const;
};

// Adds `path` to a virtual root's touched paths; ignores an empty path and a
// native root. Never fails.
void record_touched_path(const FilesystemOperation& operation, const VosselPath& path);

// The common start of every changing path operation: false when the
// operation skips writes (dry run); otherwise marks it modified, records the
// path as touched on a virtual root and answers true.
bool begin_changing_path_operation(FilesystemOperation& operation, const VosselPath& path);

}  // namespace vossel::working_copy
