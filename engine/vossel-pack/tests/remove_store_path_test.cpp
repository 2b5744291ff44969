/*
 * Checks the removal of a store path twice over: against scripted steps whose calls are recorded,
 * and against real files in a temporary folder. The scripted steps and the captured log sink
 * append to one shared event list, so a single comparison proves both which steps ran and where
 * the log line fell between them. The fixture installs the sink before each test and puts the
 * earlier logging state back afterwards. A last test checks the permission bits that the real
 * steps set before a retry.
 */
#include "vossel/pack/remove_store_path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::pack::test {
namespace {

// Every call and log line of a removal, in order.
std::mutex g_mutex;
std::vector<std::string> g_events;

void record(std::string event) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(std::move(event));
}

// Builds the text from explicit lengths, so neither pointer needs a terminating NUL. The layout
// "log <level> <target> <message>" must stay in step with kRetryLog, which is compared as a whole
// string.
void capture_removal_log(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
             std::size_t message_len) {
  record("log " + std::to_string(level) + " " + std::string(target, target_len) + " " +
         std::string(message, message_len));
}

io::IoResult<void> outcome(int err) {
  if (err == 0) return {};
  return std::unexpected(io::IoError::from_errno(err));
}

// Answers each step from a script instead of the file system.
class ScriptedSteps final : public StorePathSteps {
 public:
  int metadata_errno = 0;
  bool is_dir = false;
  std::vector<int> removal_errnos;  // one per attempt; 0 is success

  asio::awaitable<io::IoResult<io::FileMetadata>> metadata(std::filesystem::path) override {
    record("metadata");
    if (metadata_errno != 0) co_return std::unexpected(io::IoError::from_errno(metadata_errno));
    io::FileMetadata m;
    // The type bits are what tells a folder from a file here; 0555 gives an entry without any
    // write bit.
    m.mode = (is_dir ? S_IFDIR : S_IFREG) | 0555;
    co_return m;
  }
  asio::awaitable<io::IoResult<void>> remove_dir(std::filesystem::path) override {
    record("remove_dir");
    co_return next();
  }
  asio::awaitable<io::IoResult<void>> remove_file(std::filesystem::path) override {
    record("remove_file");
    co_return next();
  }
  asio::awaitable<void> make_writable(std::filesystem::path, io::FileMetadata) override {
    record("make_writable");
    co_return;
  }

 private:
  // Both removal calls draw from this one counter, so the script follows attempts, not kinds of
  // call. With {EACCES, 0} the first attempt fails and the second succeeds; attempts past the end
  // of the list succeed too.
  io::IoResult<void> next() {
    const int err = attempt_ < removal_errnos.size() ? removal_errnos[attempt_] : 0;
    ++attempt_;
    return outcome(err);
  }
  std::size_t attempt_ = 0;
};

class RemoveStorePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would otherwise carry events over from an earlier test.
    g_events.clear();
    previous_level_ = base::max_log_level();
    base::set_max_log_level(base::kLogTrace);
    previous_sink_ = base::install_vossel_log_sink(&capture_removal_log);
  }
  void TearDown() override {
    base::install_vossel_log_sink(previous_sink_);
    base::set_max_log_level(previous_level_);
  }

 private:
  base::VosselLogSink previous_sink_ = nullptr;
  std::uint32_t previous_level_ = base::kLogOff;
};

// Holds the path that the scripted test passes in and the system's text for EACCES (13), so
// changing either breaks the match. Only folder rows expect it.
const std::string kRetryLog =
    "log 2 vossel_storage::fs_util Error deleting directory /store/pack: Permission denied (os error 13) - retry "
    "after setting write permission";

TEST_F(RemoveStorePath, FollowsTheStepsForEachOutcome) {
  struct Case {
    const char* name;
    int metadata_errno;
    bool is_dir;
    std::vector<int> removal_errnos;
    int result_errno;  // 0: success
    std::vector<std::string> events;
  };
  // The EBUSY row shows that a retry is not limited to permission errors, and the ENOENT rows that
  // an entry already gone counts as success. When both attempts fail, the second error is the one
  // returned: EACCES then EBUSY gives EBUSY.
  const Case cases[] = {
      {"missing path, no removal", ENOENT, false, {}, 0, {"metadata"}},
      {"metadata failure", EACCES, false, {}, EACCES, {"metadata"}},
      {"file removed", 0, false, {0}, 0, {"metadata", "remove_file"}},
      {"folder removed", 0, true, {0}, 0, {"metadata", "remove_dir"}},
      {"file gone before removal", 0, false, {ENOENT}, 0, {"metadata", "remove_file"}},
      {"folder retried after the log line", 0, true, {EACCES, 0}, 0,
       {"metadata", "remove_dir", kRetryLog, "make_writable", "remove_dir"}},
      {"file retried without a log line", 0, false, {EACCES, 0}, 0,
       {"metadata", "remove_file", "make_writable", "remove_file"}},
      {"second attempt finds it gone", 0, false, {EBUSY, ENOENT}, 0,
       {"metadata", "remove_file", "make_writable", "remove_file"}},
      {"second failure is returned", 0, true, {EACCES, EBUSY}, EBUSY,
       {"metadata", "remove_dir", kRetryLog, "make_writable", "remove_dir"}},
  };
  for (const auto& c : cases) {
    g_events.clear();
    // A fresh object per case restarts the attempt counter at 0.
    ScriptedSteps steps;
    steps.metadata_errno = c.metadata_errno;
    steps.is_dir = c.is_dir;
    steps.removal_errnos = c.removal_errnos;
    auto result = run_await(remove_store_path("/store/pack", steps));
    if (c.result_errno == 0) {
      EXPECT_TRUE(result) << c.name;
    } else {
      // Must stop the test on an unexpected success, because error() may not be read from a result
      // that holds a value.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().os_error, c.result_errno) << c.name;
    }
    EXPECT_EQ(g_events, c.events) << c.name;
  }
}

TEST_F(RemoveStorePath, RemovesFilesAndTreesOnDisk) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "tree" / "sub");
  write_file(tmp.path() / "tree" / "sub" / "f", "x");
  write_file(tmp.path() / "file", "y");
  for (const char* name : {"tree", "file", "missing"}) {
    EXPECT_TRUE(run_await(remove_store_path(tmp.path() / name))) << name;
    EXPECT_FALSE(fs::exists(tmp.path() / name)) << name;
  }
  // No scripted steps run here, so an event could only be a captured log line, such as the one for
  // a folder retry.
  EXPECT_TRUE(g_events.empty());
}

// The retry needs only the owner's write bit; a folder that still fails to go
// must not be left open to every user of the machine.
TEST_F(RemoveStorePath, MakingWritableAddsOnlyTheOwnersWriteBit) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "dir");
  write_file(tmp.path() / "file", "x");
  struct Case {
    const char* name;
    unsigned before;
    unsigned after;
  };
  // Each row expects the old mode with 0200 added: 0555 becomes 0755, while group and others gain
  // nothing. Rows share entries, so the mode is set anew for each.
  const Case cases[] = {
      {"dir", 0555, 0755},
      {"dir", 0500, 0700},
      {"file", 0444, 0644},
      {"file", 0400, 0600},
  };
  for (const auto& c : cases) {
    const auto path = tmp.path() / c.name;
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0) << c.name;
    // Read after the chmod, so that the metadata handed to make_writable carries this row's mode.
    auto metadata = run_await(io_driver_store_path_steps().metadata(path));
    ASSERT_TRUE(metadata) << c.name;
    run_void(io_driver_store_path_steps().make_writable(path, *metadata));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray change to
    // those fails as well.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name << " from " << std::oct << c.before;
  }
}

}  // namespace
}  // namespace vossel::pack::test
