// What some operations cost in system calls. The test binary puts its own
// fsync, fstatat and stat in front of the C library's, counting the calls
// made on the calling thread; the operations under test run their jobs
// directly on it.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "io_test_support.hpp"
#include "vossel/io/directory_stream.hpp"
#include "vossel/io/psync_backend.hpp"

namespace {

// The wrappers only add to these counters, so each test zeroes them right before the operation it
// measures. They are thread-local, so work on other threads cannot disturb a count.
thread_local int g_fsyncs = 0;
thread_local int g_fstatats = 0;
thread_local int g_stats = 0;

template <class F>
F next_definition(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one, so it reaches the C library's function.
  // A default lookup could return the wrapper itself, which would then call itself without end.
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  ++g_fsyncs;
  return real(fd);
}

// The exception specification has to agree with the one in the system header. fsync above has no
// noexcept because it is a cancellation point and the C library does not declare it as
// non-throwing.
extern "C" int fstatat(int dirfd, const char* __restrict path, struct stat* __restrict st, int flags) noexcept {
  static const auto real = next_definition<int (*)(int, const char*, struct stat*, int)>("fstatat");
  ++g_fstatats;
  return real(dirfd, path, st, flags);
}

extern "C" int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
  static const auto real = next_definition<int (*)(const char*, struct stat*)>("stat");
  ++g_stats;
  return real(path, st);
}

namespace vossel::io::test {
namespace {

TEST(SyscallCost, AWholeFileWriteFlushesOnlyWhenAskedOrWhenItReplacesAFile) {
  struct Case {
    const char* label;
    bool target_exists;
    bool sync;
    int fsyncs;  // the file's, and the folder's after a synced write
  };
  // Replacing a file costs one flush even when no sync was asked for. Asking for it then adds only
  // the folder's flush, 1 + 1 = 2, and must not flush the file twice.
  for (const Case& c : {Case{"new file", false, false, 0}, Case{"replaces a file", true, false, 1},
                        Case{"new file, synced", false, true, 2}, Case{"replaces a file, synced", true, true, 2}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir / "record";
    if (c.target_exists) write_file(target, "old content");
    g_fsyncs = 0;
    auto written = PsyncBackend().write_whole_file(target.string(), *bytes_of("new content"), c.sync);
    const int fsyncs = g_fsyncs;
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(fsyncs, c.fsyncs);
    EXPECT_EQ(read_file(target), "new content");
  }
}

TEST(SyscallCost, AListedEntryCostsOneStatusQueryLinksIncluded) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink("folder", dir / "to-folder");
  // Link targets resolve from the link's own folder. Nothing named "gone" exists there, so this
  // link has no target to report on.
  fs::create_symlink("gone", dir / "dangling");
  auto handle = open_directory(dir.path().native());
  ASSERT_TRUE(handle) << handle.error().display();
  // Zeroed after the directory is opened, so that only the queries of the batch itself are
  // counted.
  g_fstatats = 0;
  g_stats = 0;
  DirectoryBatch batch = read_directory_batch(std::move(*handle));
  const int queries = g_fstatats + g_stats;
  EXPECT_EQ(g_stats, 2) << "each link is looked at through its joined path";
  // Four entries give four queries: two are the stat calls for the links, which leaves one fstatat
  // each for the file and the folder.
  EXPECT_EQ(queries, 4);

  std::map<std::string, std::pair<bool, std::optional<FileKind>>> seen;
  for (auto& item : batch.items) {
    ASSERT_TRUE(item.has_value());
    seen[item->name] = {item->is_symlink, item->status ? std::optional(item->status->kind) : std::nullopt};
  }
  using Seen = std::pair<bool, std::optional<FileKind>>;
  // The map makes the comparison independent of the order in which the directory returns its
  // entries. A link reports its target's kind, and a dangling one is listed without a status
  // instead of as an error.
  EXPECT_EQ(seen, (std::map<std::string, Seen>{{"dangling", {true, std::nullopt}},
                                               {"file", {false, FileKind::File}},
                                               {"folder", {false, FileKind::Directory}},
                                               {"to-folder", {true, FileKind::Directory}}}));
}

}  // namespace
}  // namespace vossel::io::test
