#pragma once
// The file history of one file of a Vossel project, one window at a time:
// the versions of the local line marked synced or local-only against the
// server's line, the server-only versions first, automatic backups grouped,
// and, for the merges inside the window, the version the merge brought in.
// Full histories are kept in a small cache per project.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/file_history.hpp"
#include "tw2/vcs/file_history_cache.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_file_history_walk.hpp"
#include "tw2/vossel_service/head_split.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The history's path, its start revision, the pinned revision and the
// server's head of the current branch.
using FileHistoryCacheKey = vcs::FileHistoryCacheKey;

// The shared file-history cache (most recently used first, at most 16
// histories) behind one lock, held only for a lookup, a copy or a store.
// Thread-safe.
class FileHistoryCache {
 public:
  static constexpr std::size_t kCapacity = vcs::FileHistoryCache::kCapacity;
  // A deep copy of the history of `key`, moved to the front; none when absent.
  std::optional<vcs::FileHistory> get(const FileHistoryCacheKey& key);
  void put(FileHistoryCacheKey key, vcs::FileHistory value);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  vcs::FileHistoryCache cache_;  // guarded by mutex_
};

// What the action reads from the back end; the engine's in the program.
class FileHistorySource {
 public:
  virtual ~FileHistorySource() = default;
  // The newest local revision; fails with the message ending in "has no
  // revisions" when there is none.
  virtual asio::awaitable<std::expected<std::string, vcs::VcsError>> local_head() = 0;
  virtual asio::awaitable<std::expected<vossel::FileHistoryWalk, vcs::VcsError>> walk(std::string path,
                                                                                      std::string start,
                                                                                      std::uint32_t limit) = 0;
  // Up to `length` versions of `path` from `revision` (searched for at most
  // `depth` revisions back per parent line when `revision` lacks it), with a
  // failure that may come with versions.
  virtual asio::awaitable<std::expected<vossel::FileHistoryPage, vcs::VcsError>> versions_at(std::string path,
                                                                                             std::string revision,
                                                                                             std::uint32_t length,
                                                                                             std::uint32_t depth) = 0;
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision, std::uint32_t limit) = 0;
};

// The back end's operations for the service's working copy; `cancel` (the
// operation's token) stops the engine calls themselves, not just the steps
// between them.
std::unique_ptr<FileHistorySource> engine_file_history_source(const VosselService& service,
                                                              vcs::CancellationToken cancel = {});

// The history entry of one walked version with `sync`.
vcs::FileHistoryEntry file_version_to_history_entry(const vossel::FileHistoryEntry& record, vcs::SyncState sync);

// Appends each of `records` as a version only the server has, in order.
void append_remote_only_entries(std::vector<vcs::FileHistoryEntry>& entries,
                                const std::vector<vossel::FileHistoryEntry>& records);

// The version a merge brought in is looked up at its merge parent, under the
// merge's own path.
struct MergeSideRequest {
  std::string path;
  std::size_t index = 0;  // into the history's entries
  std::string merge_parent;
  bool operator==(const MergeSideRequest&) const = default;
};
// The request of `entries[index]` (which must exist); none for an entry that
// is no merge.
std::optional<MergeSideRequest> merge_side_request(const std::vector<vcs::FileHistoryEntry>& entries,
                                                   std::size_t index);
// The merge side's version of the file; none when the file has no version
// there (the engine's "not found" counts as none). A failure that came with
// versions is dropped.
asio::awaitable<std::expected<std::optional<vossel::FileHistoryEntry>, vcs::VcsError>> lookup_merge_side_version(
    FileHistorySource& source, MergeSideRequest request);

// Paths that count as the same file ("\" read as "/").
class PathNameList {
 public:
  explicit PathNameList(std::string_view path) { push(path); }
  void push(std::string_view path);
  bool contains(std::string_view path) const;
  const std::string& last() const { return names_.back(); }

 private:
  std::vector<std::string> names_;
};

// Cuts `records` before the first version of another file and returns that
// file's path; an empty path takes the list's last one; a rename's old path
// joins the list.
std::optional<std::string> cut_at_foreign_versions(PathNameList& list, std::vector<vossel::FileHistoryEntry>& records);

// Fails with Cancelled, Internal, or the back end's error.
asio::awaitable<std::expected<vcs::FileHistoryPage, vcs::VcsError>> service_file_history_action(
    VosselService& service, FileHistorySource& source, FileHistoryCache& cache, vcs::CancellationToken cancel,
    std::string path, vcs::FileHistoryAnchor window, std::uint32_t limit);

}  // namespace tw2::vossel_service
