/*
 * Runs the removal and executable-bit coroutines to their end against real files in temporary
 * directories and, for one case, against procfs. Most tests check the returned result, the state
 * of the disk and the captured log lines together, because the helpers promise all three. A
 * LogCapture is created before the calls under test and read after them, so an empty or exact list
 * of lines also shows which attempts were made.
 */
#include "vossel/path/working_copy_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log_capture.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::path::test {
namespace {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// The lambda yields true only so that run_await has a value to return; the expectation shows that
// the coroutine finished, not that the bit was set. Path and flag are parameters, not captures, so
// they live in the coroutine frame.
void set_bit(std::string path, bool executable) {
  auto call = [](std::string p, bool e) -> asio::awaitable<bool> {
    co_await set_executable_bit_logged(io::default_io_driver(), std::move(p), e);
    co_return true;
  };
  EXPECT_TRUE(run_await(call(std::move(path), executable)));
}

io::IoResult<void> remove(const fs::path& p, DirRemovalMode mode) {
  return run_await(remove_path_from_disk(io::default_io_driver(), p.string(), mode));
}

TEST(RemovePathFromDisk, FilesLinksAndTrees) {
  TempDir dir;
  LogCapture logs;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "tree" / "a" / "b");
  write_file(dir / "tree" / "a" / "b" / "f", "y");
  fs::create_directory(dir / "target");
  write_file(dir / "target" / "kept", "z");
  // The link's target holds a file, so a recursive removal that followed the link would show up as
  // a lost target/kept.
  fs::create_directory_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "empty");

  EXPECT_TRUE(remove(dir / "file", DirRemovalMode::EmptyOnly).has_value());
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_TRUE(remove(dir / "tree", DirRemovalMode::Recursive).has_value());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(remove(dir / "link", DirRemovalMode::Recursive).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target" / "kept")) << "a link is removed itself, never followed";
  EXPECT_TRUE(remove(dir / "empty", DirRemovalMode::EmptyOnly).has_value());
  EXPECT_FALSE(fs::exists(dir / "empty"));
  // Nothing to remove: success without a log line.
  write_file(dir / "plain", "p");
  // The second path has a regular file as its parent, so looking it up fails with ENOTDIR instead
  // of ENOENT; both mean that there is nothing to remove.
  for (const fs::path& gone : {dir / "missing", dir / "plain" / "below"})
    for (DirRemovalMode mode : {DirRemovalMode::EmptyOnly, DirRemovalMode::Recursive})
      EXPECT_TRUE(remove(gone, mode).has_value()) << gone;
  EXPECT_EQ(read_file(dir / "plain"), "p");
  EXPECT_TRUE(logs.take().empty());
}

TEST(RemovePathFromDisk, FailedStatusCheckIsReportedNotSuccess) {
  TempDir dir;
  LogCapture logs;
  write_file(dir / "file", "x");
  // A name of 5000 bytes is over Linux's limits of 255 per name and 4096 per path, so the status
  // call itself fails. That does not prove the path absent, so it must come back as an error.
  const struct {
    fs::path path;
    int errno_value;
  } cases[] = {
      {dir / std::string(5000, 'n'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    auto r = remove(c.path, DirRemovalMode::Recursive);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().is_os(c.errno_value)) << r.error().display();
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::kLogInfo);
    EXPECT_EQ(lines[0].target, "vossel_revision::util::fs");
    EXPECT_EQ(lines[0].message, "Stat of path to delete " + c.path.string() + " failed: " + r.error().display());
  }
  EXPECT_TRUE(fs::exists(dir / "file"));
}

TEST(RemovePathFromDisk, EmptyOnlyOnAFullDirectoryFailsWithoutRetry) {
  TempDir dir;
  LogCapture logs;
  fs::create_directory(dir / "full");
  write_file(dir / "full" / "f", "x");
  auto r = remove(dir / "full", DirRemovalMode::EmptyOnly);
  ASSERT_FALSE(r.has_value());
  // POSIX lets rmdir report a directory with entries by either code.
  EXPECT_TRUE(r.error().is_os(ENOTEMPTY) || r.error().is_os(EEXIST)) << r.error().display();
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  // The exact text carries no retry suffix, which together with the single line shows that
  // EmptyOnly stopped after one attempt.
  EXPECT_EQ(lines[0].message, "Error deleting " + (dir / "full").string() + ": " + r.error().display());
  EXPECT_TRUE(fs::exists(dir / "full" / "f"));
}

TEST(RemovePathFromDisk, TreeWithoutOwnerWriteIsRemoved) {
  TempDir dir;
  LogCapture logs;
  fs::create_directories(dir / "locked" / "sub");
  write_file(dir / "locked" / "sub" / "f", "x");
  // Mode 0555 takes the write permission from the directory that holds sub, so an ordinary owner
  // cannot unlink sub until the mode is changed.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
  EXPECT_TRUE(remove(dir / "locked", DirRemovalMode::Recursive).has_value());
  EXPECT_FALSE(fs::exists(dir / "locked"));
  const auto lines = logs.take();
  if (::geteuid() != 0) {
    // Without root's override the first attempt fails and the retry wins.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(" - retry after making it removable"), std::string::npos);
  }
}

TEST(RemovePathFromDisk, FailedRetryIsReturned) {
  // procfs refuses every removal, for root too.
  LogCapture logs;
  auto r = remove("/proc/self/fdinfo", DirRemovalMode::Recursive);
  ASSERT_FALSE(r.has_value());
  const auto lines = logs.take();
  // One line for the first attempt, with the retry suffix, and one for the retry; the error
  // returned is the retry's.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("Error deleting /proc/self/fdinfo: "), std::string::npos);
  EXPECT_NE(lines[0].message.find(" - retry after making it removable"), std::string::npos);
  EXPECT_EQ(lines[1].message, "Error deleting /proc/self/fdinfo: " + r.error().display());
}

TEST(SetExecutableBitLogged, SetsClearsAndSwallowsFailures) {
  TempDir dir;
  LogCapture logs;
  const fs::path tool = dir / "tool";
  write_file(tool, "#!/bin/sh\n");
  // The owner's execute bit decides whether anything changes: 0744 has it and stays, 0654 lacks it
  // and keeps the group's bit when clearing. A change covers all three bits: 0600 | 0111 = 0711,
  // and 0755 without 0111 is 0644.
  const struct {
    unsigned before;
    bool executable;
    unsigned after;
  } cases[] = {{0644, true, 0755}, {0755, false, 0644}, {0744, true, 0744}, {0654, false, 0654}, {0600, true, 0711}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(tool.c_str(), c.before), 0);
    set_bit(tool.string(), c.executable);
    struct stat st{};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
  EXPECT_TRUE(logs.take().empty());

  const std::string missing = (dir / "missing").string();
  set_bit(missing, true);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::kLogError);
  // A search anchored at position 0 tests the prefix only, since the rest is the system's error
  // text.
  EXPECT_EQ(lines[0].message.rfind("Failed to set the executable bit of " + missing + ": ", 0), 0u)
      << lines[0].message;
}

TEST(SetExecutableBits, TrustsAKnownModeAndReturnsFailures) {
  TempDir dir;
  const fs::path tool = dir / "tool";
  write_file(tool, "x");
  // The disk holds 0644 while the next call passes 0100755, so an unchanged file shows that the
  // passed mode decided.
  ASSERT_EQ(::chmod(tool.c_str(), 0644), 0);
  // The caller's mode says executable already: no status read, no change.
  ASSERT_TRUE(run_await(set_executable_bits(io::default_io_driver(), tool.string(), true, 0100755)));
  struct stat st{};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A known mode is the base of the new one.
  ASSERT_TRUE(run_await(set_executable_bits(io::default_io_driver(), tool.string(), true, 0100600)));
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  // 0600 | 0111 gives 0711; starting from the 0644 on disk would have given 0755.
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  auto missing = run_await(set_executable_bits(io::default_io_driver(), (dir / "missing").string(), true));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace vossel::path::test
