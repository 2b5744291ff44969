#pragma once
// The measuring walk (how much space a tree needs on a volume with a given
// block size) and the nested-directory search, both run on the parallel walk
// with threads borrowed from a syscall pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/walk.hpp"
#include "vossel/io/walk_entries.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io {

// Shared by the walk threads; atomic, so unlocked.
struct MeasureCounters {
  std::atomic<std::uint64_t> bytes{0};    // space needed, in whole blocks
  std::atomic<std::uint64_t> files{0};    // regular files counted
  std::atomic<std::uint64_t> entries{0};  // directories, files and links counted
};

// Blocks a file of `size` bytes takes, in bytes: `block_size` times
// max(1, ceil(size / block_size)); a negative size counts as 0. `block_size` >= 1.
std::uint64_t measured_file_bytes(std::int64_t size, std::uint64_t block_size);

// Measures the tree below `source_root` (the root item's relative path is
// joined to it): every entry the filter admits adds to `counters`, a
// directory and a link one block each, a file its blocks. Vanished entries
// count nothing. Setting `stop` ends the walk with "the walk was stopped"
// (kind interrupted). `block_size` must be at least 1. Threads come from
// `pool` (null: the calling thread only).
WalkResult<void> run_measure_walk(WalkItem root, std::string source_root, WalkFilter filter,
                                  std::uint64_t block_size, const std::atomic<bool>& stop,
                                  MeasureCounters& counters, std::shared_ptr<base::SyscallPool> pool);

// predicate(directory source path, directory relative path): report it.
using NestedDirectoryPredicate = std::function<bool(std::string_view source_path, std::string_view relative_path)>;

// Searches the directories below `source_root`: one for which `predicate`
// holds is reported by its full source path and not descended into; the
// others are descended. Files and links are ignored. The order of the result
// is the order in which threads found the directories. `stop` as above.
WalkResult<std::vector<std::string>> run_nested_directory_search(WalkItem root, std::string source_root,
                                                                 NestedDirectoryPredicate predicate,
                                                                 const std::atomic<bool>& stop,
                                                                 std::shared_ptr<base::SyscallPool> pool);

}  // namespace vossel::io
