/*
 * Adds up the space a directory tree takes and searches a tree for directories, both on the same
 * parallel walk. The walk hands a queued directory to a lambda, which wraps a per-entry callback
 * in a WalkAction and passes it to visit_walk_item; that callback counts or records the entry and
 * puts subdirectories into the batch for later visits. Callbacks may run on several threads at
 * once, so the totals are atomics and the list of matches sits behind a mutex. The lambdas capture
 * locals and parameters by reference, which holds because the walk has joined its threads before
 * either function returns.
 */
#include "vossel/io/walk_measure.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "walk_sys.hpp"

namespace vossel::io {
namespace {

// Visitor of measure and search walks: lists the item's directory with the
// walk's filter and action; a directory that vanished counts as done.
WalkResult<void> visit_walk_item(const WalkItem& item, std::string_view source_root, const std::atomic<bool>& stop,
                                 const WalkFilter& filter, const WalkAction& action) {
  // Checked once per directory and before the buffers are taken, so this early return has nothing
  // to give back. Relaxed order is enough for a flag that publishes no other data.
  if (stop.load(std::memory_order_relaxed)) {
    return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, std::string(kWalkStoppedMessage)));
  }
  WalkPathBuffers buffers = take_walk_path_buffers();
  join_walk_path(buffers.source, source_root, item.relative_path);
  buffers.relative.assign(item.relative_path);
  auto listed = clone_directory_entries(buffers.source, buffers.relative, item.identity, filter, action);
  // Given back before the result is examined, so the failure path returns the buffers too.
  give_back_walk_path_buffers(std::move(buffers));
  if (!listed) return std::unexpected(std::move(listed.error()));
  return {};
}

}  // namespace

// Rounds a size up to whole blocks, with a minimum of one block and a ceiling at the largest
// 64-bit value. With 4096-byte blocks, 0 gives 4096, 4096 gives 4096 and 4097 gives 8192; a
// negative size is treated as 0.
std::uint64_t measured_file_bytes(std::int64_t size, std::uint64_t block_size) {
  if (block_size == 0) block_size = 1;
  const std::uint64_t bytes = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  // Quotient plus remainder test, because adding block_size - 1 first could wrap for sizes near
  // the limit.
  std::uint64_t blocks = bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
  if (blocks == 0) blocks = 1;
  // Dividing the limit detects the overflow before the multiplication can wrap.
  if (blocks > std::numeric_limits<std::uint64_t>::max() / block_size) return std::numeric_limits<std::uint64_t>::max();
  return blocks * block_size;
}

WalkResult<void> run_measure_walk(WalkItem root, std::string source_root, WalkFilter filter,
                                  std::uint64_t block_size, const std::atomic<bool>& stop,
                                  MeasureCounters& counters, std::shared_ptr<base::SyscallPool> pool) {
  // Repeated here although measured_file_bytes does the same, because directories and links add
  // block_size directly.
  if (block_size == 0) block_size = 1;
  auto add_bytes = [&counters](std::uint64_t bytes) {
    // Relaxed: the totals are read only after the walk has joined its threads.
    counters.bytes.fetch_add(bytes, std::memory_order_relaxed);
    counters.entries.fetch_add(1, std::memory_order_relaxed);
  };
  auto measure_entry = [&](const EntryRecord& entry, const SourceLocation& location, std::string_view relative_path,
                           std::vector<WalkItem>& batch) -> WalkResult<void> {
    switch (entry.kind) {
      case EntryKind::Directory: {
        // Queueing can succeed without adding an item, so the batch length decides whether the
        // directory is counted.
        const std::size_t before = batch.size();
        auto queued = queue_walk_subdirectory(location, relative_path, batch);
        if (!queued) return queued;
        if (batch.size() != before) add_bytes(block_size);
        return {};
      }
      case EntryKind::File: {
        struct stat st;
        // Relative to the open directory and without following links, so a link swapped in after
        // the listing is measured as itself. A file deleted since the listing is skipped
        // uncounted.
        if (::fstatat(location.directory_fd, location.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          WalkError error = walk_sys::last_error();
          if (error.is_vanished()) return {};
          return std::unexpected(std::move(error).with_path(location.source_path));
        }
        add_bytes(measured_file_bytes(static_cast<std::int64_t>(st.st_size), block_size));
        counters.files.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      // A link costs one flat block and needs no stat call.
      case EntryKind::Symlink:
        add_bytes(block_size);
        return {};
      case EntryKind::Other:
        return {};
    }
    return {};
  };
  auto budget = make_walk_budget(std::move(pool));
  return run_parallel_walk(
      std::move(root),
      [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
        // Built anew for each directory because it captures the batch that belongs to this visit.
        const WalkAction action = [&](const EntryRecord& entry, const SourceLocation& location,
                                      std::string_view relative_path, int) {
          return measure_entry(entry, location, relative_path, batch);
        };
        return visit_walk_item(item, source_root, stop, filter, action);
      },
      *budget);
}

// Collects the source paths of directories the predicate accepts. A match is not descended into,
// so matches nested inside it are not reported, and the order of the result depends on thread
// timing.
WalkResult<std::vector<std::string>> run_nested_directory_search(WalkItem root, std::string source_root,
                                                                 NestedDirectoryPredicate predicate,
                                                                 const std::atomic<bool>& stop,
                                                                 std::shared_ptr<base::SyscallPool> pool) {
  std::mutex found_lock;  // guards `found`
  std::vector<std::string> found;
  const WalkFilter directories_only = [](std::string_view, std::string_view, EntryKind kind) {
    return kind == EntryKind::Directory ? kWalkDescend : kWalkSkip;
  };
  auto search_entry = [&](const SourceLocation& location, std::string_view relative_path,
                          std::vector<WalkItem>& batch) -> WalkResult<void> {
    // Called outside the lock, so the predicate must tolerate concurrent calls.
    if (predicate(location.source_path, relative_path)) {
      std::lock_guard guard(found_lock);
      found.emplace_back(location.source_path);
      return {};
    }
    return queue_walk_subdirectory(location, relative_path, batch);
  };
  auto budget = make_walk_budget(std::move(pool));
  auto walked = run_parallel_walk(
      std::move(root),
      [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
        const WalkAction action = [&](const EntryRecord&, const SourceLocation& location,
                                      std::string_view relative_path, int) {
          return search_entry(location, relative_path, batch);
        };
        return visit_walk_item(item, source_root, stop, directories_only, action);
      },
      *budget);
  // A failed walk drops the matches found so far.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return found;
}

}  // namespace vossel::io
