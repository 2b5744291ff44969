#pragma once
// The clone walk: reproduces a source tree at a destination on the parallel
// directory walk. Destination directories are created by the walk (with the
// source's permission bits; restrictive ones applied after their content),
// files are cloned or copied, symbolic links re-created with the same target
// (never followed); fifos, sockets and devices are left out.
//
// The first real error stops the walk; entries that other threads reach
// afterwards fail with "the walk was stopped" (kind interrupted), which never
// replaces the real error. Entries that vanish or change type while the walk
// runs are skipped without being counted.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/clone_entry.hpp"
#include "vossel/io/walk.hpp"
#include "vossel/io/walk_entries.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::io {

// Owned by the caller, who reads it after the walk. Atomic, so unlocked.
struct CloneCounters {
  std::atomic<std::uint64_t> cloned{0};  // entries cloned (files, links, whole directories)
  std::atomic<std::uint64_t> copied{0};  // files whose data was copied
  std::atomic<std::uint64_t> directories{0};  // destination directories the walk created
  // Set on the first error, or by the walk's owner to stop it early.
  std::atomic<bool> stop{false};
};

// One per clone walk; read-only while it runs.
struct CloneContext {
  std::string source_root;       // a walk item's relative path is joined to both roots
  std::string destination_root;
  // 0 leaves an entry out; 1 on a directory: clone it whole where possible;
  // any other non-zero value: reproduce it entry by entry.
  WalkFilter filter;
  const EntryCloner* cloner = &platform_entry_cloner();
  CloneCounters* counters = nullptr;  // required
  mode_t creation_mask = 0;  // permission bits that directory creation removes
  CloneMethod method = kPlatformCloneMethod;
  bool copy_fallback = false;  // a file whose clone is unsupported is copied instead
};

// Runs the clone walk from `root`. `root` normally has no identity and an
// empty relative path; its destination directory must exist. Walk threads
// come from `pool` (null: the calling thread only). Returns the first error.
WalkResult<void> walk_clone_tree(const CloneContext& context, WalkItem root,
                                 std::shared_ptr<base::SyscallPool> pool);

// The walk's visitor: lists the item's source directory and reproduces its
// entries at the item's destination; subdirectories are appended to `batch`.
// A listing that finds its directory gone removes the destination directory
// when this walk created it. Sets the stop flag on error.
WalkResult<void> visit_clone_directory(const CloneContext& context, const WalkItem& item,
                                       std::vector<WalkItem>& batch);

// The walk's action for one admitted entry; `destination` holds the listed
// directory's destination path and is restored on return.
WalkResult<void> clone_walk_entry(const CloneContext& context, const EntryRecord& entry,
                                  const SourceLocation& source, std::string_view relative_path, int decision,
                                  std::string& destination, bool try_whole_directories,
                                  std::vector<WalkItem>& batch);

}  // namespace vossel::io
