#pragma once
// Helpers of the walk and clone tests: small trees, a counting walk, and
// finding a folder whose file system cannot clone files.

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "io_test_support.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/walk.hpp"
#include "vossel/io/walk_entries.hpp"

namespace vossel::io::test {

inline std::shared_ptr<base::SyscallPool> test_pool(std::size_t limit) {
  base::SyscallPoolOptions options;
  options.thread_limit = limit;
  return base::SyscallPool::create(std::move(options));
}

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Whether FICLONE works between two files in `dir`.
inline bool ficlone_works(const fs::path& dir) {
  const fs::path a = dir / ".ficlone-check-a";
  const fs::path b = dir / ".ficlone-check-b";
  write_file(a, "x");
  bool works = false;
  int src = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = ::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (src >= 0 && dst >= 0) works = ::ioctl(dst, FICLONE, src) == 0;
  if (src >= 0) ::close(src);
  if (dst >= 0) ::close(dst);
  std::error_code ec;
  fs::remove(a, ec);
  fs::remove(b, ec);
  return works;
}

// A unique folder under `base`, removed afterwards (write bits restored first).
using ScratchDir = testing::TempDir;

// A folder on a file system without FICLONE: the temporary folder or
// /dev/shm, whichever lacks it; nullopt when both can clone.
inline std::optional<fs::path> non_cloning_base() {
  for (const fs::path& candidate : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    ScratchDir probe(candidate);
    if (!ficlone_works(probe.path())) return candidate;
  }
  return std::nullopt;
}

// Counts what a walk of `root` lists, queuing every directory.
struct WalkTally {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> directories{0};
  std::atomic<std::uint64_t> links{0};
};

inline WalkVisitor tally_visitor(const std::string& root, WalkTally& tally) {
  return [root, &tally](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
    std::string source;
    join_walk_path(source, root, item.relative_path);
    std::string relative = item.relative_path;
    const WalkFilter all = [](std::string_view, std::string_view, EntryKind) { return kWalkDescend; };
    const WalkAction action = [&](const EntryRecord& entry, const SourceLocation& location,
                                  std::string_view rel, int) -> WalkResult<void> {
      switch (entry.kind) {
        case EntryKind::Directory:
          tally.directories.fetch_add(1);
          return queue_walk_subdirectory(location, rel, batch);
        case EntryKind::File:
          tally.files.fetch_add(1);
          return {};
        case EntryKind::Symlink:
          tally.links.fetch_add(1);
          return {};
        case EntryKind::Other:
          return {};
      }
      return {};
    };
    auto listed = clone_directory_entries(source, relative, item.identity, all, action);
    if (!listed) return std::unexpected(listed.error());
    return {};
  };
}

}  // namespace vossel::io::test
