/*
 * Tests ChannelWriter against real files in a temporary folder: when it rotates, how archives
 * shift, what survives a failed write or rotation, and how its lock files choose the prefix. Most
 * tests open a writer with a small size limit, write lines of known length and compare whole files
 * afterwards. The failure tests create real obstacles, such as a folder in the way, a file-size
 * limit or a lack of free descriptors, then remove them and check that the same writer carries on.
 */
#include "tw2/logging/channel_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tw2::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1'048'576;

// The length `n` includes the newline and must be at least 1, because n - 1 would wrap around for
// 0.
std::string line_of_length(std::size_t n, char fill = 'y') {
  std::string s(n - 1, fill);
  s.push_back('\n');
  return s;
}

// Holds an exclusive flock on `path` through a descriptor of its own, as
// another process would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd_, 0);
    // An flock belongs to the open file description, not to the process, so this lock conflicts
    // with the writer's own open of the same file. LOCK_NB makes a taken lock fail at once instead
    // of hanging the test.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor also drops the lock.
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

struct RotationCase {
  const char* name;
  std::uint64_t existing;  // bytes already in desktop.log
  std::size_t line;        // bytes of the line written
  bool rotates;
};

// The limit is kMiB, 1'048'576 bytes. 1'048'500 + 76 lands exactly on it and still fits, while 77
// goes one over and rotates. An empty file takes a line of whatever size without rotating, since a
// fresh file would offer no more room.
const RotationCase kRotationCases[] = {
    {"reaches_exact_maximum", 1'048'500, 76, false},
    {"one_byte_over", 1'048'500, 77, true},
    {"hundred_byte_line", 1'048'500, 100, true},
    {"huge_line_into_empty_file", 0, kMiB + 10, false},
    {"huge_line_into_used_file", 10, kMiB + 10, true},
};

TEST(ChannelWriterRotation, ByCase) {
  for (const RotationCase& c : kRotationCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directories(folder);
    // Zero existing bytes need their own branch, as line_of_length cannot make an empty string.
    const std::string old_content = c.existing ? line_of_length(c.existing, 'o') : std::string();
    write_file(folder / "desktop.log", old_content);
    // Fills all five archive places, so a rotation has to discard the oldest one.
    for (int i = 1; i <= 5; ++i) {
      write_file(folder / ("desktop." + std::to_string(i) + ".log"), "archive-" + std::to_string(i) + "\n");
    }

    auto writer = ChannelWriter::open(folder, "desktop", kMiB, 5);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    EXPECT_EQ(writer->prefix(), "desktop");
    // The size must start from the bytes already on disk, or a reopened file would grow past the
    // limit.
    EXPECT_EQ(writer->size(), c.existing);

    const std::string line = line_of_length(c.line);
    ASSERT_TRUE(writer->write(line).has_value());

    if (c.rotates) {
      EXPECT_EQ(read_file(folder / "desktop.log"), line);
      EXPECT_EQ(writer->size(), line.size());
      EXPECT_EQ(read_file(folder / "desktop.1.log"), old_content);
      // Each archive moves up one number: "archive-1" is now in desktop.2.log, "archive-4" in
      // desktop.5.log, and "archive-5" is gone.
      for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(read_file(folder / ("desktop." + std::to_string(i) + ".log")),
                  "archive-" + std::to_string(i - 1) + "\n");
      }
      EXPECT_FALSE(fs::exists(folder / "desktop.6.log"));
    } else {
      EXPECT_EQ(read_file(folder / "desktop.log"), old_content + line);
      EXPECT_EQ(writer->size(), c.existing + line.size());
      EXPECT_EQ(read_file(folder / "desktop.1.log"), "archive-1\n");
      EXPECT_EQ(read_file(folder / "desktop.5.log"), "archive-5\n");
    }
  }
}

// With a limit of 100, 40 + 250 is too much, so the big line gets a fresh file; 250 + 40 is too
// much again, so the next small line does as well.
TEST(ChannelWriterRotation, OversizeLineStandsAloneInItsFile) {
  TempDir dir;
  auto writer = ChannelWriter::open(dir.path(), "desktop", 100, 5);
  ASSERT_TRUE(writer.has_value());
  const std::string small = line_of_length(40, 'a');
  const std::string big = line_of_length(250, 'b');
  ASSERT_TRUE(writer->write(small).has_value());
  ASSERT_TRUE(writer->write(big).has_value());
  ASSERT_TRUE(writer->write(small).has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), small);
  EXPECT_EQ(read_file(dir.path() / "desktop.1.log"), big);
  EXPECT_EQ(read_file(dir.path() / "desktop.2.log"), small);
  EXPECT_FALSE(fs::exists(dir.path() / "desktop.3.log"));
}

TEST(ChannelWriterRotation, KeepsAtMostMaxArchives) {
  TempDir dir;
  auto writer = ChannelWriter::open(dir.path(), "desktop", 10, 3);
  ASSERT_TRUE(writer.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->write("line-" + std::to_string(i) + "\n").has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "line-9\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.1.log"), "line-8\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.3.log"), "line-6\n");
  EXPECT_FALSE(fs::exists(dir.path() / "desktop.4.log"));
}

TEST(ChannelWriterRotation, NoArchivesStartsTheFileOver) {
  TempDir dir;
  auto writer = ChannelWriter::open(dir.path(), "desktop", 10, 0);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write("first-1\n").has_value());
  // 8 + 7 bytes exceed the limit of 10; with zero archives allowed, the old content is discarded
  // rather than renamed.
  ASSERT_TRUE(writer->write("second\n").has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "second\n");
  EXPECT_FALSE(fs::exists(dir.path() / "desktop.1.log"));
}

TEST(ChannelWriterRotation, FailedRotationLosesOnlyThatLine) {
  TempDir dir;
  auto writer = ChannelWriter::open(dir.path(), "desktop", 10, 2);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write("aaaaaaaa\n").has_value());
  // A non-empty folder where the oldest archive goes cannot be deleted.
  fs::create_directories(dir.path() / "desktop.2.log" / "blocker");
  // 9 + 9 bytes exceed the limit of 10, so this write has to rotate, and with two archives that
  // means clearing desktop.2.log first. The current log must be left as it was when that fails.
  EXPECT_FALSE(writer->write("bbbbbbbb\n").has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "aaaaaaaa\n");
  fs::remove_all(dir.path() / "desktop.2.log");
  // The same writer recovers without being reopened once the obstacle is gone.
  ASSERT_TRUE(writer->write("cccccccc\n").has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "cccccccc\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.1.log"), "aaaaaaaa\n");
}

// A write cut short (a full disk; here a file-size limit in a child process)
// takes back what it wrote: the next line starts a line of its own instead
// of finishing the broken one.
TEST(ChannelWriterWrite, ACutShortLineLeavesNoPartOfItBehind) {
  TempDir dir;
  const std::string first = "first\n";
  // The size limit and the ignored signal apply to a whole process, so a child takes them on and
  // the test runner keeps its own settings.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the TempDir destructor, which belongs to
  // the parent's run, nor exit handlers. Its status is the result: 3 for a failed setup or
  // follow-up step, 1 when the short write was reported as an error, as expected, and 0 when it
  // passed as done.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto writer = ChannelWriter::open(dir.path(), "desktop", kMiB, 2);
    if (!writer || !writer->write(first)) ::_exit(3);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const rlimit saved = limit;
    // "first\n" is 6 bytes, so the limit is 10 and just 4 bytes of the next line fit. Only the
    // soft limit is lowered, which lets the process raise it again below.
    limit.rlim_cur = first.size() + 4;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const bool cut_passed = writer->write(line_of_length(100)).has_value();
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(3);
    if (!writer->write("next\n")) ::_exit(3);
    ::_exit(cut_passed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cut-short write passed as done";
  // The 4 bytes that did fit must be gone, or they would stand in front of "next".
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), first + "next\n");
}

// While alive, no new descriptor can be opened in this process (the limit is
// the lowest free number); renames and removals still work.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // dup returns the lowest free number, and a soft limit of N allows only numbers below N. If 0
    // to 6 are in use, dup gives 7, and a limit of 7 leaves nothing to open. Descriptor 0 must be
    // open for this to work.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  // The hard limit was never lowered, so the saved soft limit can be restored.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ChannelWriterRotation, FailedReopenKeepsTheArchives) {
  TempDir dir;
  auto writer = ChannelWriter::open(dir.path(), "desktop", 10, 2);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write("aaaaaaaa\n").has_value());
  ASSERT_TRUE(writer->write("bbbbbbbb\n").has_value());
  {
    // At this point the log holds the "b" line and archive 1 the "a" line, with room for two
    // archives.
    NoFreeDescriptors exhausted;
    // Each of these lines finds the file full and the fresh file unopenable.
    EXPECT_FALSE(writer->write("cccccccc\n").has_value());
    // The second failure matters: if each failed attempt shifted the archives again, the "a" and
    // "b" lines would be pushed out with nothing new to replace them.
    EXPECT_FALSE(writer->write("dddddddd\n").has_value());
  }
  // Descriptors are available again, so this line goes into a fresh file. The "c" and "d" lines
  // are lost, but both archives are intact.
  ASSERT_TRUE(writer->write("eeeeeeee\n").has_value());
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "eeeeeeee\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.1.log"), "bbbbbbbb\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.2.log"), "aaaaaaaa\n");
}

TEST(ChannelWriterLock, FallsBackToPidPrefixWhenBaseIsHeld) {
  TempDir dir;
  // Taken before the writer opens, so the writer finds its first choice of lock already in use.
  HeldLock other(dir.path() / "desktop.lock");
  auto writer = ChannelWriter::open(dir.path(), "desktop", kMiB, 5);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const std::string expected = "desktop-" + std::to_string(::getpid());
  EXPECT_EQ(writer->prefix(), expected);
  ASSERT_TRUE(writer->write("hello\n").has_value());
  EXPECT_EQ(read_file(dir.path() / (expected + ".log")), "hello\n");
  EXPECT_TRUE(fs::exists(dir.path() / (expected + ".lock")));
  // The base log belongs to the holder of desktop.lock, so the fallback writer must not even
  // create it.
  EXPECT_FALSE(fs::exists(dir.path() / "desktop.log"));
}

TEST(ChannelWriterLock, BothLocksHeldIsContention) {
  TempDir dir;
  HeldLock base(dir.path() / "desktop.lock");
  // With the pid-suffixed lock taken as well, the writer has no name left to try and must report
  // an error.
  HeldLock pid(dir.path() / ("desktop-" + std::to_string(::getpid()) + ".lock"));
  auto writer = ChannelWriter::open(dir.path(), "desktop", kMiB, 5);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind, LogInitError::Kind::RollingWriter);
  EXPECT_EQ(writer.error().message(),
            "failed to create rolling writer: both base and pid-suffixed lock files are contended");
}

TEST(ChannelWriterLock, HeldWhileOpenReleasedWhenDestroyed) {
  TempDir dir;
  {
    auto first = ChannelWriter::open(dir.path(), "desktop", kMiB, 5);
    ASSERT_TRUE(first.has_value());
    // The lock also works between two writers of one process, so the second one gets the pid
    // prefix.
    auto second = ChannelWriter::open(dir.path(), "desktop", kMiB, 5);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->prefix(), "desktop-" + std::to_string(::getpid()));
  }
  // Both writers were destroyed at the end of the block. The base prefix is free again, which
  // shows that the lock itself decides and not whether a lock file was ever created.
  auto again = ChannelWriter::open(dir.path(), "desktop", kMiB, 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->prefix(), "desktop");
}

TEST(ChannelWriterOpen, FileSystemObstaclesAreRollingWriterErrors) {
  TempDir dir;
  write_file(dir.path() / "plain-file", "x");
  // A regular file stands where a parent folder is needed, so the channel folder cannot be
  // created.
  auto under_file = ChannelWriter::open(dir.path() / "plain-file" / "app", "desktop", kMiB, 5);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, LogInitError::Kind::RollingWriter);
  EXPECT_TRUE(under_file.error().message().starts_with("failed to create rolling writer: "));

  // Here the folder is fine, but desktop.log is itself a folder and cannot be opened for writing.
  fs::create_directories(dir.path() / "app" / "desktop.log");
  auto log_is_folder = ChannelWriter::open(dir.path() / "app", "desktop", kMiB, 5);
  ASSERT_FALSE(log_is_folder.has_value());
  EXPECT_EQ(log_is_folder.error().kind, LogInitError::Kind::RollingWriter);
}

}  // namespace
}  // namespace tw2::logging
