// After a commit the modified-time records let a scan of the unchanged
// working copy pass without opening a single file, and a file whose time
// the file system's clock had not passed when the records were written is
// never trusted by that time. Opens are counted by the kernel (inotify on
// every folder of the working copy), not by the engine.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "status_fixture.hpp"
#include "vossel/status/repository_status.hpp"

namespace vossel::status {
namespace {

namespace fs = std::filesystem;
using test::PathEvent;

// Counts the opens and reads of files (not folders) below a working copy,
// the engine folder left out.
class FileReadWatch {
 public:
  explicit FileReadWatch(const fs::path& work) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    watch(work);
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vossel") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) watch(it->path());
    }
  }
  ~FileReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReadWatch(const FileReadWatch&) = delete;
  FileReadWatch& operator=(const FileReadWatch&) = delete;

  // The file opens and reads since the last call, by file name.
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "inotify read";
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
        if ((event->mask & IN_ISDIR) == 0 && (event->mask & (IN_OPEN | IN_ACCESS)) != 0 && event->len > 0)
          ++out[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return out;
  }

 private:
  void watch(const fs::path& folder) {
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0) << folder;
  }
  int fd_;
};

struct ModifiedTimeScan : test::CommittedWorkingCopy {
  std::vector<storage::EngineEvent> events;
  std::vector<PathEvent> scan() {
    VosselRepositoryStatusArgs args;
    args.scan = true;
    auto outcome = call.run(status(work, args));
    EXPECT_TRUE(outcome.ok()) << outcome.message.value_or("");
    events = call.events();
    return test::path_events(events);
  }
  void set_time(const fs::path& file, fs::file_time_type time) { fs::last_write_time(file, time); }
};

TEST_F(ModifiedTimeScan, AScanOfTheUnchangedTreeAfterACommitOpensNoFile) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i)
    files.push_back({(i % 3 == 0 ? "" : i % 3 == 1 ? "art/" : "art/deep/") + std::to_string(i) + ".txt",
                     std::string(static_cast<std::size_t>(10 + i), static_cast<char>('a' + i))});
  commit_files(files);

  FileReadWatch reads(work);
  EXPECT_EQ(scan(), std::vector<PathEvent>{});
  EXPECT_EQ(reads.take(), (std::map<std::string, int>{})) << "the scan read file content";
  EXPECT_EQ(scan(), std::vector<PathEvent>{});
  EXPECT_EQ(reads.take(), (std::map<std::string, int>{})) << "a second scan read file content";

  // The watch does see reads: a same-size edit with a new time is compared.
  vossel::testing::write_file(work / "art/4.txt", std::string(14, 'z'));
  set_time(work / "art/4.txt", fs::last_write_time(work / "art/4.txt") + std::chrono::seconds(2));
  (void)reads.take();
  EXPECT_EQ(scan(), (std::vector<PathEvent>{{"art/4.txt", 0, 14, false, false, ""}}));
  const auto seen = reads.take();
  EXPECT_GE(seen.count("4.txt"), 1u);
  EXPECT_EQ(seen.size(), 1u) << "only the edited file is read";
}

// A file changed within the clock's last tick keeps its time; the records
// of such a time are never written, so the change is still found. A time
// the clock has not reached stands for that tick here.
TEST_F(ModifiedTimeScan, AFileTheClockHadNotPassedIsStillFoundChanged) {
  fs::create_directories(work);
  vossel::testing::write_file(work / "late.txt", "version one");
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::minutes(10);
  set_time(work / "late.txt", ahead);
  vossel::testing::write_file(work / "settled.txt", "settled");
  set_time(work / "settled.txt", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  commit_files({});

  // Same size, same time, other content: only a missing record finds it.
  vossel::testing::write_file(work / "late.txt", "version two");
  set_time(work / "late.txt", ahead);
  FileReadWatch reads(work);
  EXPECT_EQ(scan(), (std::vector<PathEvent>{{"late.txt", 0, 11, false, false, ""}}));
  const auto seen = reads.take();
  EXPECT_GE(seen.count("late.txt"), 1u) << "its content was compared";
  EXPECT_EQ(seen.count("settled.txt"), 0u) << "the settled file was trusted by its record";
}

}  // namespace
}  // namespace vossel::status
